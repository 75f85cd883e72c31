#include "FakeConnection.h"

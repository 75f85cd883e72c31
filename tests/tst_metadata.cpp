// SPDX-License-Identifier: GPL-3.0-or-later
// What a distribution and a desktop read besides the program: the licence, the manual page,
// the menu entry, the AppStream metainfo and the icons, each checked by the tool Debian's
// packagers check it with, and the ties between them (one application id for the menu entry,
// the metainfo and the icons).
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QXmlStreamReader>

namespace {

const QString applicationId = QStringLiteral("org.tandemlark.Tandemlark");

QString sourcePath(const QString &relative)
{
    return QString::fromLocal8Bit(qgetenv("TANDEMLARK_SOURCE_DIR")) + QLatin1Char('/') + relative;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text of every element of the metainfo with this name, and its attributes.
struct Element {
    QString text;
    QXmlStreamAttributes attributes;
};

QList<Element> metainfoElements(const QString &name)
{
    QFile file(sourcePath("resources/" + applicationId + ".metainfo.xml"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&file);
    QList<Element> found;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == name) {
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            found << Element { text.trimmed(), attributes };
        }
    }
    return xml.hasError() ? QList<Element>() : found;
}

// The first such element's text: the component's own, before those of its releases.
QString metainfoText(const QString &name)
{
    const QList<Element> elements = metainfoElements(name);
    return elements.isEmpty() ? QString() : elements.first().text;
}

// A key of the [Desktop Entry] group.
QString desktopEntryValue(const QString &key)
{
    const QByteArray entry = readFile(sourcePath("resources/" + applicationId + ".desktop"));
    for (const QByteArray &line : entry.split('\n')) {
        if (line.startsWith(key.toLatin1() + '='))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return {};
}

} // namespace

class MetadataTest : public QObject {
    Q_OBJECT
private slots:
    void checkerFindsNothing_data();
    void checkerFindsNothing();
    void manualPage_namesItselfForWhatis();
    void desktopEntry_isNamedByTheComponentId();
    void metainfo_licencesReleaseAndNoAddress();
    void icons_haveEveryHicolorSize();
    void windowIcon_keepsItsPalette();
    void copying_isTheGplVersion3();
};

void MetadataTest::checkerFindsNothing_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // a leading "src:" names a file of the tree
    QTest::addColumn<bool>("outputAllowed"); // on standard output; standard error must be empty
    QTest::newRow("desktop-file-validate")
        << "desktop-file-validate" << QStringList { "src:resources/" + applicationId + ".desktop" }
        << false;
    QTest::newRow("appstreamcli validate")
        << "appstreamcli"
        << QStringList { "validate", "--explain",
               "src:resources/" + applicationId + ".metainfo.xml" }
        << true;
    QTest::newRow("man --warnings")
        << "man" << QStringList { "--warnings", "-E", "UTF-8", "-l", "src:docs/tandemlark.1" }
        << true;
    QTest::newRow("scripts/spdx --check")
        << "bash" << QStringList { "src:scripts/spdx", "--check" } << false;
}

// Each tool exits with 0 and reports nothing: no error, no warning, no information line.
void MetadataTest::checkerFindsNothing()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, outputAllowed);
    if (QStandardPaths::findExecutable(program).isEmpty())
        QSKIP(qPrintable(program + " is missing (scripts/install-deps test)"));
    for (QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("src:")))
            argument = sourcePath(argument.mid(4));
    }
    QProcess checker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    checker.setProcessEnvironment(env);
    checker.start(program, arguments);
    QVERIFY(checker.waitForFinished(120000));
    const QByteArray output = checker.readAllStandardOutput();
    const QByteArray errors = checker.readAllStandardError();
    const QByteArray both = output + errors;
    QVERIFY2(
        checker.exitStatus() == QProcess::NormalExit && checker.exitCode() == 0, both.constData());
    QVERIFY2(errors.isEmpty(), errors.constData());
    if (!outputAllowed)
        QVERIFY2(output.isEmpty(), output.constData());
    // appstreamcli exits with 0 on warnings and information too; they start a line so.
    for (const QByteArray &line : both.split('\n')) {
        for (const char *severity : { "E: ", "W: ", "I: " })
            QVERIFY2(!line.startsWith(severity), both.constData());
    }
}

void MetadataTest::manualPage_namesItselfForWhatis()
{
    if (QStandardPaths::findExecutable(QStringLiteral("lexgrog")).isEmpty())
        QSKIP("lexgrog is missing (scripts/install-deps test)");
    QProcess lexgrog;
    lexgrog.setProcessChannelMode(QProcess::MergedChannels);
    lexgrog.start(QStringLiteral("lexgrog"), { sourcePath("docs/tandemlark.1") });
    QVERIFY(lexgrog.waitForFinished(30000));
    const QByteArray output = lexgrog.readAll();
    QVERIFY2(lexgrog.exitCode() == 0, output.constData());
    QVERIFY2(output.contains(": \"tandemlark - fetch POP3 mail"), output.constData());
}

// One id ties them together: the desktop finds the metainfo's application by its launchable,
// the window (QGuiApplication::desktopFileName) by the entry's file name, and the icon by name.
void MetadataTest::desktopEntry_isNamedByTheComponentId()
{
    QCOMPARE(metainfoText(QStringLiteral("id")), applicationId);
    const QList<Element> launchables = metainfoElements(QStringLiteral("launchable"));
    QCOMPARE(launchables.size(), 1);
    QCOMPARE(
        launchables.first().attributes.value(QLatin1String("type")), QLatin1String("desktop-id"));
    QCOMPARE(launchables.first().text, applicationId + ".desktop");
    QVERIFY(QFile::exists(sourcePath("resources/" + applicationId + ".desktop")));
    QCOMPARE(desktopEntryValue(QStringLiteral("Icon")), applicationId);
    QCOMPARE(desktopEntryValue(QStringLiteral("Exec")), QStringLiteral("tandemlark"));
    QVERIFY(!desktopEntryValue(QStringLiteral("GenericName")).isEmpty());
    QVERIFY(desktopEntryValue(QStringLiteral("Keywords")).endsWith(QLatin1Char(';')));
}

void MetadataTest::metainfo_licencesReleaseAndNoAddress()
{
    QCOMPARE(metainfoText(QStringLiteral("metadata_license")), QStringLiteral("FSFAP"));
    QCOMPARE(metainfoText(QStringLiteral("project_license")), QStringLiteral("GPL-3.0-or-later"));
    QVERIFY(!metainfoText(QStringLiteral("summary")).isEmpty());
    QVERIFY(metainfoText(QStringLiteral("description")).size() > 200);
    // The project has no web site: a homepage or a screenshot would be an address that
    // appstreamcli's network checks (and software centres) cannot reach. So the validation
    // above, network checks on, fetches nothing either.
    const QByteArray metainfo
        = readFile(sourcePath("resources/" + applicationId + ".metainfo.xml"));
    QVERIFY(!metainfo.isEmpty());
    QVERIFY2(!metainfo.contains("://"), metainfo.constData());
    QVERIFY(metainfoElements(QStringLiteral("url")).isEmpty());
    QVERIFY(metainfoElements(QStringLiteral("screenshot")).isEmpty());
    const QList<Element> releases = metainfoElements(QStringLiteral("release"));
    QVERIFY(!releases.isEmpty());
    QCOMPARE(releases.first().attributes.value(QLatin1String("version")).toString(),
        QString::fromLocal8Bit(qgetenv("TANDEMLARK_VERSION")));
}

void MetadataTest::icons_haveEveryHicolorSize()
{
    for (const int size : { 16, 22, 24, 32, 48, 64, 128, 256 }) {
        const QString path = sourcePath(
            QStringLiteral("resources/icons/%1x%1/%2.png").arg(size).arg(applicationId));
        const QImage icon(path);
        QVERIFY2(!icon.isNull(), qPrintable(path));
        QCOMPARE(icon.size(), QSize(size, size));
    }
    // The scalable icon is drawn on the window icon's grid of 32.
    QFile svg(sourcePath("resources/icons/" + applicationId + ".svg"));
    QVERIFY(svg.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svg);
    QVERIFY(xml.readNextStartElement());
    QCOMPARE(xml.name(), QLatin1String("svg"));
    QCOMPARE(xml.attributes().value(QLatin1String("viewBox")), QLatin1String("0 0 32 32"));
}

// The window's own icon stays the 32x32 picture of 256 colours it always was.
void MetadataTest::windowIcon_keepsItsPalette()
{
    const QImage icon(sourcePath(QStringLiteral("resources/tandemlark.png")));
    QCOMPARE(icon.size(), QSize(32, 32));
    QCOMPARE(icon.format(), QImage::Format_Indexed8);
    QVERIFY(icon.colorCount() <= 256);
}

void MetadataTest::copying_isTheGplVersion3()
{
    const QByteArray copying = readFile(sourcePath(QStringLiteral("COPYING")));
    QVERIFY(copying.contains(
        "GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"));
    QVERIFY(copying.contains("END OF TERMS AND CONDITIONS"));
}

QTEST_GUILESS_MAIN(MetadataTest)
#include "tst_metadata.moc"

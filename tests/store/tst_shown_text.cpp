// Names from outside as the program shows them: nothing can start a line.

#include "store/shown_text.h"

#include <QtTest>

using namespace qav;

class TstShownText : public QObject {
    Q_OBJECT
private slots:
    void escapes_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("plain") << QByteArray("setup.exe") << QByteArray("setup.exe");
        QTest::newRow("spaces and parens") << QByteArray("a b (c)") << QByteArray("a b (c)");
        // Without escaping, each CR LF pair would print the text after it as a line of its own.
        QTest::newRow("forged lines") << QByteArray("evil\r\nScanning OK\r\n.com")
                                      << QByteArray("evil\\r\\nScanning OK\\r\\n.com");
        QTest::newRow("tab bell escape") << QByteArray("a\tb\x07\x1b[2J") << QByteArray("a\\tb\\a\\033[2J");
        QTest::newRow("delete") << QByteArray("x\x7f") << QByteArray("x\\177");
        // The backslash is doubled, so a literal backslash followed by n in a name cannot be read
        // back as an escaped line break.
        QTest::newRow("backslash doubled") << QByteArray("a\\nb") << QByteArray("a\\\\nb");
        QTest::newRow("utf-8 kept") << QByteArray("f\xc3\xbcr.exe") << QByteArray("f\xc3\xbcr.exe");
        // Well-formed UTF-8 that decodes to an unwanted character is still escaped byte by byte in
        // three-digit octal, like the two rows after it.
        QTest::newRow("c1 control") << QByteArray("a\xc2\x85z") << QByteArray("a\\302\\205z");
        QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8z") << QByteArray("a\\342\\200\\250z");
        QTest::newRow("stray byte") << QByteArray("a\x9b"
                                                  "z")
                                    << QByteArray("a\\233z");
        QTest::newRow("cut sequence") << QByteArray("a\xe2\x80") << QByteArray("a\\342\\200");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\300\\257");
        // The length argument keeps the NUL inside the array; without it the constructor would
        // stop at the NUL and the row would test only "a".
        QTest::newRow("nul") << QByteArray("a\0b", 3) << QByteArray("a\\000b");
    }
    void escapes()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, shown);
        // The name goes through std::string and back, which keeps the NUL and high bytes at their
        // full length, so the comparison is byte for byte.
        QCOMPARE(QByteArray::fromStdString(ShownName(name.toStdString())), shown);
    }
};

QTEST_GUILESS_MAIN(TstShownText)
#include "tst_shown_text.moc"

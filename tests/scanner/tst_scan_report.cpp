// Which file blocks each scan command logs, and their lines.

#include "scanner/scan_report.h"

#include <QtTest>

using namespace qav::QScan_Module;

// Q_DECLARE_METATYPE lets both enums be QTest data columns and be read back with QFETCH;
// addColumn<ScanCommand> and addColumn<FileOutcome> need it.
Q_DECLARE_METATYPE(ScanCommand)
Q_DECLARE_METATYPE(FileOutcome)

class TstScanReport : public QObject {
    Q_OBJECT
private slots:
    // Each row gives, for one command and outcome, whether LogsBlock logs the file's block with
    // "show all" off and with it on. Program logs every listed outcome either way. Running leaves
    // out only no path, over limit and system when quiet. Drive logs only viruses when quiet, and
    // never logs a no-path block, even with "show all" on.
    void policy_data()
    {
        QTest::addColumn<ScanCommand>("command");
        QTest::addColumn<FileOutcome>("outcome");
        QTest::addColumn<bool>("quiet"); // logged with "show all" off
        QTest::addColumn<bool>("all");   // logged with it on
        using C = ScanCommand;
        using O = FileOutcome;
        QTest::newRow("program, over limit") << C::Program << O::NotScanned << true << true;
        QTest::newRow("program, error") << C::Program << O::Error << true << true;
        QTest::newRow("program, unknown") << C::Program << O::Unknown << true << true;
        QTest::newRow("program, system") << C::Program << O::System << true << true;
        QTest::newRow("program, virus") << C::Program << O::Virus << true << true;
        QTest::newRow("running, no path") << C::Running << O::NoPath << false << true;
        QTest::newRow("running, over limit") << C::Running << O::NotScanned << false << true;
        QTest::newRow("running, error") << C::Running << O::Error << true << true;
        QTest::newRow("running, unknown") << C::Running << O::Unknown << true << true;
        QTest::newRow("running, system") << C::Running << O::System << false << true;
        QTest::newRow("running, virus") << C::Running << O::Virus << true << true;
        QTest::newRow("drive, over limit") << C::Drive << O::NotScanned << false << true;
        QTest::newRow("drive, error") << C::Drive << O::Error << false << true;
        QTest::newRow("drive, unknown") << C::Drive << O::Unknown << false << true;
        QTest::newRow("drive, system") << C::Drive << O::System << false << true;
        QTest::newRow("drive, virus") << C::Drive << O::Virus << true << true;
        QTest::newRow("drive, no path") << C::Drive << O::NoPath << false << false;
    }
    // LogsBlock is called twice, with its third argument false and then true, so the quiet and all
    // columns of a row check both settings.
    void policy()
    {
        QFETCH(ScanCommand, command);
        QFETCH(FileOutcome, outcome);
        QFETCH(bool, quiet);
        QFETCH(bool, all);
        QCOMPARE(LogsBlock(command, outcome, false), quiet);
        QCOMPARE(LogsBlock(command, outcome, true), all);
    }

    // kind is kept as an int cast from SignatureKind and cast back in blocks. The over-limit row
    // carries the Error kind, but overLimit replaces the outcome with NotScanned there, so that
    // kind is never used.
    void blocks_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<bool>("overLimit");
        QTest::addColumn<QString>("last");
        QTest::newRow("error") << int(SignatureKind::Error) << "" << false << "Result: Error";
        QTest::newRow("unknown") << int(SignatureKind::Unknown) << "" << false << "Result: Unknown Signature";
        QTest::newRow("system") << int(SignatureKind::System) << "" << false << "Result: System Signature";
        QTest::newRow("virus") << int(SignatureKind::Virus) << "EICAR-Test-File" << false << "Virus: EICAR-Test-File";
        QTest::newRow("over limit") << int(SignatureKind::Error) << "" << true << "Result: Not Scanned";
    }
    void blocks()
    {
        QFETCH(int, kind);
        QFETCH(QString, verdict);
        QFETCH(bool, overLimit);
        QFETCH(QString, last);
        const std::string v = verdict.toStdString();
        // A block is three lines: separator, file name, and a result line chosen by the outcome.
        // The verdict text appears only for a virus, as in "Virus: EICAR-Test-File"; the other
        // rows pass an empty one.
        const auto block =
            FileBlock("a.exe", overLimit ? FileOutcome::NotScanned : OutcomeOf(SignatureKind(kind)), v);
        QCOMPARE(block, (std::vector<std::string>{"***", "Filename: a.exe", last.toStdString()}));
    }

    void noPathBlock()
    {
        // A no-path block is checked only by its last line.
        QCOMPARE(FileBlock("init", FileOutcome::NoPath, "").back(), std::string("Result: EXE File Not Found"));
    }

    // Program closes with the separator and "Scanning OK" alone, whatever counts it is given (1
    // and 1 here). Running and Drive add the file and virus counts even when they are zero, and a
    // large count such as 100000 is printed in plain digits.
    void closingLines()
    {
        QCOMPARE(ClosingLines(ScanCommand::Program, 1, 1), (std::vector<std::string>{"***", "Scanning OK"}));
        QCOMPARE(ClosingLines(ScanCommand::Running, 0, 0),
                 (std::vector<std::string>{"***", "Scanning OK", "Files: 0", "Viruses: 0"}));
        QCOMPARE(ClosingLines(ScanCommand::Drive, 100000, 2),
                 (std::vector<std::string>{"***", "Scanning OK", "Files: 100000", "Viruses: 2"}));
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication. The .moc include supplies the
// meta-object code for a QObject class declared in a .cpp file.
QTEST_GUILESS_MAIN(TstScanReport)
#include "tst_scan_report.moc"

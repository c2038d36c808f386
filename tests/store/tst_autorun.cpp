// Start-at-logon registration through the user's autostart folder.

#include "store/registry.h"
#include "testutil.h"

#include <QtTest>

using namespace qav;
using namespace qav::XModule;

// Each test slot here calls the registry functions with the run key and the autorun value name,
// then checks the file those calls leave in dir_/autostart, because initTestCase points
// XDG_CONFIG_HOME at the temporary folder; slots run in the order declared, and homeFallback
// changes the environment last and puts it back.
class TstAutorun : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // Every call in the tests passes this same root, and each write still lands in the per-user
    // autostart folder that XDG_CONFIG_HOME names.
    const RegistryRoot root = RegistryRoot::HKEY_LOCAL_MACHINE;

private slots:
    // Runs once before all slots, so no call here can touch the real user's autostart folder.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8()); }

    void setGetDelete()
    {
        // The entry is expected at XDG_CONFIG_HOME plus "/autostart/quarlin-av.desktop"; the
        // autostart folder does not exist before the first write.
        const QString file = dir_.path() + "/autostart/quarlin-av.desktop";
        // With no entry written yet, the value reads back as an empty string.
        QCOMPARE(QString::fromStdString(RegistryGetString(root, kRunKey, kAutorunValue)), QString());
        QVERIFY(RegistrySetString(root, kRunKey, kAutorunValue, "/opt/Quarlin AV/quarlin-av"));
        QVERIFY(QFile::exists(file)); // the folder is created
        const QByteArray entry = qavtest::ReadBytes(file);
        QVERIFY(entry.startsWith("[Desktop Entry]\n"));
        QVERIFY(entry.contains("\nType=Application\n"));
        // Exec holds the path in quotes because it contains a space, TryExec holds it bare, and
        // reading back gives the bare path.
        QVERIFY(entry.contains("\nExec=\"/opt/Quarlin AV/quarlin-av\"\n"));
        QVERIFY(entry.contains("\nTryExec=/opt/Quarlin AV/quarlin-av\n"));
        QCOMPARE(QString::fromStdString(RegistryGetString(root, kRunKey, kAutorunValue)),
                 QString("/opt/Quarlin AV/quarlin-av"));
        // Writing again replaces the entry.
        QVERIFY(RegistrySetString(root, kRunKey, kAutorunValue, "/usr/bin/quarlin-av"));
        QCOMPARE(QString::fromStdString(RegistryGetString(root, kRunKey, kAutorunValue)),
                 QString("/usr/bin/quarlin-av"));
        // Deleting removes the whole .desktop file, not one line of it.
        QVERIFY(RegistryDeleteValue(root, kRunKey, kAutorunValue));
        QVERIFY(!QFile::exists(file));
        QVERIFY(RegistryDeleteValue(root, kRunKey, kAutorunValue)); // nothing to delete is fine
        QCOMPARE(QString::fromStdString(RegistryGetString(root, kRunKey, kAutorunValue)), QString());
    }

    void otherKeysAreNotAutostart()
    {
        // A key other than the run key is refused, and no autostart file appears.
        QVERIFY(!RegistrySetString(root, "Software\\Other", kAutorunValue, "/x"));
        QVERIFY(!QFile::exists(dir_.path() + "/autostart/quarlin-av.desktop"));
        // Key names ignore case, as the registry's do.
        QVERIFY(RegistrySetString(root, "software\\microsoft\\windows\\currentversion\\run", kAutorunValue, "/x"));
        // The lowercase key wrote the same entry that a read through kRunKey finds.
        QCOMPARE(QString::fromStdString(RegistryGetString(root, kRunKey, kAutorunValue)), QString("/x"));
        // Removed so the next slot starts with no entry.
        RegistryDeleteValue(root, kRunKey, kAutorunValue);
    }

    void switchedOffEntryReadsAsOff()
    {
        // An entry with Hidden=true counts as switched off, so the value reads as empty even
        // though Exec is set.
        qavtest::WriteBytes(dir_.path() + "/autostart/quarlin-av.desktop",
                            "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n");
        QCOMPARE(QString::fromStdString(RegistryGetString(root, kRunKey, kAutorunValue)), QString());
        RegistryDeleteValue(root, kRunKey, kAutorunValue);
    }

    void homeFallback()
    {
        // Both variables are saved so they can be put back, as other code in the same process
        // reads them.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", dir_.path().toUtf8());
        // With XDG_CONFIG_HOME unset, the folder is HOME/.config/autostart.
        QCOMPARE(QString::fromStdString(AutostartFolder().string()), dir_.path() + "/.config/autostart");
        // A relative XDG_CONFIG_HOME is treated as unset, giving the same HOME-based folder.
        qputenv("XDG_CONFIG_HOME", "relative/ignored");
        QCOMPARE(QString::fromStdString(AutostartFolder().string()), dir_.path() + "/.config/autostart");
        qputenv("HOME", home);
        qputenv("XDG_CONFIG_HOME", saved);
    }
};

QTEST_GUILESS_MAIN(TstAutorun)
#include "tst_autorun.moc"

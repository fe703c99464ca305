/*
 * Checks the built-in settings, the environment variables that replace them one by one, and the
 * error for an unusable value. The tests that set variables remove them again before their checks,
 * because a failed check leaves the method at once and the process environment is shared with the
 * tests after it.
 */
#include "base/error.h"
#include "base/settings.h"

#include <QTest>

class TestSettings final : public QObject {
    Q_OBJECT

private slots:
    void defaults_are_usable()
    {
        const Settings defaults = Settings::defaults();
        defaults.validate();
        QVERIFY(defaults.catalogue_base_url.endsWith(u".example/"));
        QVERIFY(defaults.file_host_domain.endsWith(u".example"));
    }

    void environment_overrides_defaults()
    {
        qputenv("VEXLO_FILE_HOST_DOMAIN", "host.test");
        qputenv("VEXLO_DEVELOPER_CREDIT", "Somebody");
        const Settings read = Settings::from_environment();
        qunsetenv("VEXLO_FILE_HOST_DOMAIN");
        qunsetenv("VEXLO_DEVELOPER_CREDIT");
        QCOMPARE(read.file_host_domain, QStringLiteral("host.test"));
        QCOMPARE(read.developer_credit, QStringLiteral("Somebody"));
        QCOMPARE(read.website_url, Settings::defaults().website_url);
    }

    void unusable_values_name_their_variable_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addRow("base without final slash")
            << QByteArray("VEXLO_CATALOGUE_BASE_URL") << QByteArray("https://catalogue.example/games");
        QTest::addRow("base not http")
            << QByteArray("VEXLO_CATALOGUE_BASE_URL") << QByteArray("ftp://catalogue.example/");
        QTest::addRow("base relative") << QByteArray("VEXLO_CATALOGUE_BASE_URL") << QByteArray("games/");
        // An empty value still counts as set: it must be refused, not replaced by the default.
        QTest::addRow("base empty") << QByteArray("VEXLO_CATALOGUE_BASE_URL") << QByteArray("");
        QTest::addRow("empty file host") << QByteArray("VEXLO_FILE_HOST_DOMAIN") << QByteArray("");
    }

    void unusable_values_name_their_variable()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        qputenv(variable.constData(), value);
        // Stays empty when nothing is thrown, so the check below fails in that case too.
        QString message;
        try {
            Settings::from_environment();
        } catch (const Error &error) {
            message = error.message();
        }
        qunsetenv(variable.constData());
        // The space after the name keeps a longer variable name with the same beginning from
        // passing.
        QVERIFY2(message.startsWith(QString::fromLatin1(variable) + u' '), qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

/*
 * Produces the deployment's settings: from_environment() starts with the built-in values, lets
 * environment variables replace them one at a time and validates the result before returning it.
 * Only the catalogue address and the file host are checked; a failed check throws an Error naming
 * the variable.
 */
#include "base/settings.h"

#include "base/error.h"

#include <QUrl>

namespace {

constexpr auto catalogue_base_url_variable = "VEXLO_CATALOGUE_BASE_URL";
constexpr auto file_host_domain_variable = "VEXLO_FILE_HOST_DOMAIN";
constexpr auto website_url_variable = "VEXLO_WEBSITE_URL";
constexpr auto developer_credit_variable = "VEXLO_DEVELOPER_CREDIT";

// A variable set to an empty string counts as set and empties the value.
void override_from(const char *variable, QString &value)
{
    if (qEnvironmentVariableIsSet(variable))
        value = qEnvironmentVariable(variable);
}

} // namespace

Settings Settings::defaults()
{
    // Filled by position, so the order must match the struct's members; all are strings, and a
    // swap would still compile.
    return {
        QStringLiteral("https://catalogue.example/"),
        QStringLiteral("files.example"),
        QStringLiteral("https://vexlo.example/"),
        QStringLiteral("The Vexlo team"),
    };
}

Settings Settings::from_environment()
{
    Settings result = defaults();
    override_from(catalogue_base_url_variable, result.catalogue_base_url);
    override_from(file_host_domain_variable, result.file_host_domain);
    override_from(website_url_variable, result.website_url);
    override_from(developer_credit_variable, result.developer_credit);
    result.validate();
    return result;
}

void Settings::validate() const
{
    const QString base = catalogue_base_url;
    const bool http_scheme = base.startsWith(u"http://") || base.startsWith(u"https://");
    const QUrl parsed(base, QUrl::StrictMode);
    if (!http_scheme || !parsed.isValid() || parsed.host().isEmpty())
        throw Error(QStringLiteral("%1 must be an http or https address, not \"%2\"")
                        .arg(QLatin1StringView(catalogue_base_url_variable), base));
    // game_page_address() joins without adding a slash: "/list" and "a/b" would become "/lista/b".
    if (!base.endsWith(u'/'))
        throw Error(QStringLiteral("%1 must end with \"/\", not \"%2\"")
                        .arg(QLatin1StringView(catalogue_base_url_variable), base));
    if (file_host_domain.isEmpty())
        throw Error(QStringLiteral("%1 must not be empty").arg(QLatin1StringView(file_host_domain_variable)));
}

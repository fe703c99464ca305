#pragma once

#include <QString>

// The four values the deployment supplies. Compile-time defaults, each
// overridable by an environment variable; read once at start-up and handed
// as a value to whatever needs one of them.
struct Settings {
    QString catalogue_base_url;
    QString file_host_domain;
    QString website_url;
    QString developer_credit;

    static Settings defaults();
    // Defaults overridden by VEXLO_* variables; throws Error naming the
    // variable when a value cannot work.
    static Settings from_environment();
    void validate() const;
};

inline constexpr auto app_version = "2.0";
inline constexpr auto app_name = "Vexlo : Game Installer";
inline constexpr auto organization_name = "Plenvik";

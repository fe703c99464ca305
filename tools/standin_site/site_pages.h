#pragma once

#include "site_plan.h"

#include <QByteArray>
#include <QString>

// HTML of the stand-in site. `origin` is the site's root address without the
// final "/", such as "http://127.0.0.1:8080"; every address that the
// application follows is absolute, while the site's own navigation uses
// relative ones so that it never passes for a file-host link.

// Lists every game.
QByteArray index_page(const SitePlan &plan);

// A game's page: its cover as the first picture (if it has one), then its part links in
// collapsible sections, with the anchors the application has to pass over.
QByteArray game_page(const StandinGame &game, const QString &origin);

// The file host's page for one part, naming the file's address in a script.
QByteArray file_host_page(const StandinPart &part, const QString &origin);

QByteArray not_found_page();

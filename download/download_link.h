#pragma once

// Reading the direct address of a part out of a file host's page: text work
// only, apart from the request that fetches the page, so that it can be
// fuzzed on its own.

#include <QString>

// The direct address a file host's page names: the quoted argument of its
// first window.open("...") call, else the first href="..." value holding
// "download", as written in the page; empty when the page names none.
QString download_link_in_page(const QString &page);

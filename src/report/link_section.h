// The page's links section: the worst links of the selected reports as a
// table (from, to, loss, paths, nodes, since when) and a picture of the
// links those reports cross, each line coloured by the loss that begins on
// it, so that a link that many paths lose on stands out from the links
// around it.
#pragma once

#include <string>
#include <vector>

#include "report/link_ranking.h"

// Rows of the table: the worst links.
constexpr size_t kLinkTableRows = 20;
// Links the picture draws at most, the first of the ranking: beyond that
// its lines could not be told apart.
constexpr size_t kPictureLinks = 400;

// Appends <section id="links"> for `ranked` (LinkCollector::Ranked()):
// a <table id="link-table"> whose rows carry data-from, data-to and
// data-loss (percent), and an <svg class="links"> with one <line> per link,
// carrying the same data attributes and a <title>. Nothing for no links.
void AppendLinkSection(std::string& out, const std::vector<LinkSummary>& ranked);

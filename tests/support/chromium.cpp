/*
 * Builds a headless browser's command line and plants a script in a page's HTML; the two functions
 * share no state, and the caller joins them by opening the changed page with that command line.
 */
#include "support/chromium.h"

namespace {

// The mark goes under documentElement while there is no body yet, as with an error raised in the
// head.
constexpr char kErrorCatcher[] =
    "<script>(function(){function mark(t){var d=document.createElement('div');d.className='js-error';"
    "d.textContent=String(t);(document.body||document.documentElement).appendChild(d);}"
    "window.addEventListener('error',function(e){mark(e.message);});"
    "var ce=console.error;console.error=function(){mark(Array.prototype.join.call(arguments,' '));"
    "ce.apply(console,arguments);};})();</script>";

}  // namespace

std::vector<std::string> Chromium(const std::string& profile, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--virtual-time-budget=10000",
                                   "--enable-logging=stderr",
                                   "--v=0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string WithErrorCatcher(std::string html) {
  const size_t head = html.find("<head>");
  // 6 is the length of "<head>", so the script lands right behind the tag and is in place before
  // later scripts run.
  if (head != std::string::npos) html.insert(head + 6, kErrorCatcher);
  return html;
}

// Headless Chromium for the tests that open a report page in a real
// browser: the command line (a fresh profile, offline, the page's idle work
// let run in virtual time before it prints the DOM or takes a picture), and
// a catcher that turns the page's script errors into elements of the DOM.
#pragma once

#include <string>
#include <vector>

inline constexpr char kChromium[] = "/usr/bin/chromium";

// The argv of Chromium with its profile in `profile`, then `extra`
// ("--dump-dom", "file://...").
std::vector<std::string> Chromium(const std::string& profile, const std::vector<std::string>& extra);

// `html` with a script first in its <head> that catches script errors and
// console.error calls as <div class="js-error"> elements, where --dump-dom
// shows them. Unchanged when it has no <head>.
std::string WithErrorCatcher(std::string html);

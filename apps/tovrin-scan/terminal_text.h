#pragma once
// Text from outside (clip and folder names, error messages that quote them) on its way to a
// terminal: a name may hold escape sequences that would drive the terminal, so control
// characters and bytes that are not UTF-8 are shown as \xHH. Files and the report keep the
// real names; only what the terminal shows is escaped.

#include <string>
#include <string_view>

namespace tovrin::cli {

std::string terminal_text(std::string_view text);

// The core's messages advise the model hub's own login tool ("run 'hf auth login'", "run hf
// auth login"), which a machine with only Tovrin does not have; this program stores the
// token itself, so its messages name `tovrin-scan --login` instead.
std::string with_own_login_advice(std::string text);

}  // namespace tovrin::cli

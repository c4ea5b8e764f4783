// The Documents folder and the presence test of the working folders.
#pragma once

#include <string>
#include <system_error>

namespace server::lib {

// The current user's profile folder followed by "\Documents\", looked up once.
// When the lookup fails the console logger writes why and the process ends
// with status 1.
const std::string& UserDocDir();

// A path of the service: the Documents folder joined with a relative text
// such as "Orvane\License\log\debug.log", in native form.
std::string doc_path(std::string_view relative);

// Yes when an entry exists at `path`; when nothing is there, makes that one
// folder (yes on success; "[-] Init: Mkdir Failed!" and no on failure, with
// the reason in `mkdir_failure` when given); no with the error when the test
// itself fails.
bool PathExists(const std::string& path, std::error_code& ec,
                std::error_code* mkdir_failure = nullptr);

}  // namespace server::lib

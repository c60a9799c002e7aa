// The built-in update key, alone in its file: it is the one part of the updater that a build
// chooses, so a program can be linked with this file compiled for another key (the end-to-end
// test's builds carry a key made for the test) while every other file stays the same.
#include "base/text.h"
#include "internal/selfupdate/selfupdate.h"

namespace mirefold::selfupdate {

base::Result<std::string> PublicKey() {
  // The key of whoever publishes the updates, set when the program is built; never a
  // private key, and empty in builds that are not meant to update themselves.
  constexpr std::string_view kBuiltIn = MIREFOLD_UPDATE_KEY "\n";
  if (base::TrimSpace(kBuiltIn).empty()) return base::Fail(base::Error::New("this build has no update key"));
  return ParsePublicKey(kBuiltIn);
}

}  // namespace mirefold::selfupdate

// The one default manager behind the module's Status, Install and Update.
#include "internal/tools/tools.h"

namespace mirefold::tools {

Manager& Default() {
  static const std::unique_ptr<Manager> kDefault = New();
  return *kDefault;
}

}  // namespace mirefold::tools

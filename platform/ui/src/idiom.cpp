#include "ui/idiom.h"

#include <cstdlib>
#include <cstring>

namespace ui {

Idiom deviceIdiom() {
  const char* v = std::getenv("VELMORAGOST_DEVICE_IDIOM");
  return v && std::strcmp(v, "pad") == 0 ? Idiom::pad : Idiom::phone;
}

}  // namespace ui

// The device's user-interface idiom: a tablet ("pad") or a phone. On Linux there is no device to
// ask: VELMORAGOST_DEVICE_IDIOM=pad plays a tablet, anything else (or nothing) a phone.
#pragma once

namespace ui {

enum class Idiom { phone, pad };

// Read at every call, so a test may change it.
Idiom deviceIdiom();

}  // namespace ui

// The channel order of colour pixels handed over in memory.
#pragma once

namespace lumo {

enum class ChannelOrder { bgr, rgb };

}  // namespace lumo

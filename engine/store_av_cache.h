// The play list's record cache, kept in the engine's data store.
#pragma once

#include <memory>

#include "media/play_list.h"

namespace tvf {

class TVFennTorrent;
std::shared_ptr<AvFileCache> makeStoreAvFileCache(std::weak_ptr<TVFennTorrent> engine);

}  // namespace tvf

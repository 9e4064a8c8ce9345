#include "launch/outside_programs.h"

namespace zanu {

// Filled in with the outside-program steps; until then start-up prepares nothing here.
void startZanuMihomoIfNeeded() {}
void ensureFfmpegAsync() {}
void ensurePreinstalledSkills() {}

}  // namespace zanu

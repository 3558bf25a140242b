// The web server's hostile peers.
#include "hostile.hpp"

namespace {
void none(const HostileTarget&, const std::atomic<int>&) {}
}  // namespace

const HostileScenario WEB_SCENARIOS[] = {{"web-none", "no web scenario yet", none}};
const std::size_t WEB_SCENARIO_COUNT = 1;

// The route table of the one HTTP listener.
#pragma once

#include <vector>

#include "http/router.hpp"

namespace qznn::app {

// Installs the standard middleware chain, then `extra`, the not-found reply and every route on a
// router that has no middleware yet. Returns the router.
http::Router& Load(http::Router& router, const std::vector<http::Middleware>& extra = {});

}  // namespace qznn::app

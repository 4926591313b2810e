// The route table of the one HTTP listener.
#pragma once

#include <vector>

#include "dispatch/dispatch.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "lib/runtime.hpp"

namespace qznn::app {

// What the routes answer with: the business side's services, and what the gateway runs on (the
// runtime's worker pool and the client of its posts). All outlive the router.
struct RouteComponents {
    const dispatch::Services& services;
    lib::Runtime& runtime;
    http::Client& client;
};

// Installs the standard middleware chain, then `extra`, the not-found reply and every route on a
// router that has no middleware yet. Returns the router.
http::Router& Load(http::Router& router, const RouteComponents& with,
                   const std::vector<http::Middleware>& extra = {});

}  // namespace qznn::app

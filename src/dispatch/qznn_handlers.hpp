// Round requests: ready, cancel ready, banker bid, bet multiplier, open. Each handler decodes its
// body (a JSON object; a body that does not decode gets no reply pushed), calls the engine action
// for the connected user and answers the client with a pushed reply echoing the request's once.
#pragma once

#include "dispatch/dispatch.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qznn::dispatch {

// The body of "qznn/choose_master" and "qznn/choose_mul": member "Mul" matched without regard to
// case; a missing member leaves 0; a fraction or a string is a decoding error.
struct MulReq {
    int64_t Mul = 0;
};

// Returns the error text, empty on success.
lib::Result<MulReq> DecodeMulReq(std::string_view body, std::string_view record);
// A body without fields: it must still be a JSON object.
lib::Error DecodeEmptyReq(std::string_view body, std::string_view record);

lib::Error Ready(const Services& s, const PerformReq& req);         // "qznn/ready"
lib::Error UnReady(const Services& s, const PerformReq& req);       // "qznn/unready"
lib::Error ChooseMaster(const Services& s, const PerformReq& req);  // "qznn/choose_master"
lib::Error ChooseMul(const Services& s, const PerformReq& req);     // "qznn/choose_mul"
lib::Error Open(const Services& s, const PerformReq& req);          // "qznn/open"

}  // namespace qznn::dispatch

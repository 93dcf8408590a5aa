// What every device-link task is given: the gateway's endpoint id, the pair token, the three
// tool backends, the two stores and the digest followers. `main` fills one context at start
// and never changes it; each task works on its own copy. Copying takes one more reference to
// each shared member and duplicates only the two texts.
//
// `frames` bounds the memory that unfinished request frames hold (frame_budget.h); every copy
// shares it, and a context starts with a budget of the default limits.
//
// A request is admitted when the pair token is not empty and equals the request's token
// byte for byte; the comparison takes the same time wherever the two texts differ.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool.h"

namespace qmh {
class History;
class Spool;
class FollowerRegistry;
}  // namespace qmh

namespace qmh::link {

class FrameBudget;
std::shared_ptr<FrameBudget> default_frame_budget();  // frame_budget.cpp

struct LinkContext {
  std::string endpoint_id;  // answered as the "paired" reply's endpoint
  std::string token;        // the pair token; never shown anywhere
  std::shared_ptr<const ListBackend> list;
  std::shared_ptr<const SendBackend> send;
  std::shared_ptr<const DigestBackend> digest;
  std::shared_ptr<History> history;
  std::shared_ptr<Spool> spool;
  std::shared_ptr<FollowerRegistry> followers;
  std::shared_ptr<FrameBudget> frames = default_frame_budget();
};

// Byte-wise equality of a and b. Texts of different lengths are unequal at once; for equal
// lengths every byte pair is compared, with no early exit, in a time that does not depend
// on where they differ. Two empty texts are equal.
bool token_eq(std::string_view a, std::string_view b);

// The authorisation rule: the context's pair token is not empty and token_eq(it,
// request_token).
bool is_authorized(const LinkContext& ctx, std::string_view request_token);

}  // namespace qmh::link

// What a thread delivery reports back; light, for the headers of callers that
// carry a receipt without delivering themselves.
#pragma once

#include <cstddef>
#include <string>

#include <palavo/base/time.h>

namespace palavo::agent {

struct ThreadDeliveryReceipt {
    std::string thread_id;
    std::size_t message_count { 0 };
    SystemTime delivered_at {};
    bool created { false };
    bool first_exchange { false };
    bool title_eligible { false };
};

} // namespace palavo::agent

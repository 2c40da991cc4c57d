// The text of the current take as the overlay last painted it: the
// presentation writes it, the stop path reads it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace palavo::pipeline {

struct TranscriptBuffer {
    std::mutex mutex;
    std::string text;

    std::string read()
    {
        std::lock_guard lock(mutex);
        return text;
    }
    void write(std::string value)
    {
        std::lock_guard lock(mutex);
        text = std::move(value);
    }
};

} // namespace palavo::pipeline

#pragma once
// Message boxes recorded to a file for the life of the object, as the program's test
// runs record them.
#include <filesystem>

#include "core/platform/dialogs.h"

namespace kltest {

struct RecordedBoxes {
    RecordedBoxes(const std::filesystem::path& log, bool confirm_answer) {
        kl::platform::set_message_boxes(kl::platform::make_recording_message_boxes(log, confirm_answer));
    }
    ~RecordedBoxes() { kl::platform::set_message_boxes(nullptr); }
    RecordedBoxes(const RecordedBoxes&) = delete;
    RecordedBoxes& operator=(const RecordedBoxes&) = delete;
};

}  // namespace kltest

// platform: the native folder picker as the rest of the program sees it, so
// that tests can script the user's answers. make_native_folder_picker is the
// real one (a modal GTK dialog), which the window backend hands out;
// ScriptedFolderPicker answers from a list.
// Thread-safety: pick_folder may be called from any thread; the answer
// arrives exactly once, on a thread the implementation names.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvane_zozi_lib::platform {

class FolderPicker {
 public:
  // The folder the user chose, or none when the dialog was cancelled.
  using Done = std::function<void(std::optional<std::filesystem::path> folder)>;
  virtual ~FolderPicker() = default;
  virtual void pick_folder(std::string title, Done done) = 0;
};

// The modal GTK dialog choosing one local folder (SELECT_FOLDER). Each pick
// opens it on the GTK main thread, over the window `parent_window` gives at
// that moment (a GtkWindow*, or null for none); the answer arrives there.
std::shared_ptr<FolderPicker> make_native_folder_picker(std::function<void*()> parent_window);

// Answers each pick with the next scripted answer, at once on the calling
// thread; with no answer left, as if the user cancelled.
class ScriptedFolderPicker final : public FolderPicker {
 public:
  void add_answer(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(folder));
  }
  void pick_folder(std::string title, Done done) override {
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      titles_.push_back(std::move(title));
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    done(std::move(answer));
  }
  std::deque<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::deque<std::string> titles_;
};

}  // namespace corvane_zozi_lib::platform

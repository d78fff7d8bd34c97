#pragma once

// The thumbnail generator as the player core drives it: one per player, made
// on the first request with the player's instance id (results go out through
// the action registry under that id), asked for its figures when the play's
// statistics are assembled and stopped when the player goes. Requests are
// JSON texts; the generator works on its own queue, so every operation
// returns at once and is callable from any thread.

#include <memory>
#include <string>

namespace velora {
class VeloraStat;
}  // namespace velora

namespace r2 {

class PreviewImageGenerator {
public:
    virtual ~PreviewImageGenerator() = default;
    virtual void generatePreviewImageAsync(const std::string& request) = 0;
    virtual void onCollectStat(const std::shared_ptr<velora::VeloraStat>& stat) = 0;
    // Ends the request in progress and refuses later ones.
    virtual void stop() = 0;
};

}  // namespace r2

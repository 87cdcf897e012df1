// JUCE set up once for the whole test program, without a display: the drawing tests draw into
// images and need only the message manager, which works without an X server. DISPLAY names a
// display that no server holds, so that a test that would reach for a display fails here instead
// of passing only on a desktop. Not unset: JUCE then takes ":0", which the private X server of a
// window test running beside these may hold, and that server going away mid-test ends this one.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{

class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::setenv("DISPLAY", ":65000", 1);
        mJuce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override { mJuce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> mJuce;
};

[[maybe_unused]] ::testing::Environment* const kJuceEnvironment =
    ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

} // namespace

/*
 * Copies the arguments, then collects pointers into the finished copies, ended by a null.
 */
#include <soundsystem/platform/Arguments.h>

namespace platform {

TArguments::TArguments(int Count, char** Values) {
    FTexts.assign(Values, Values + (Count > 0 ? Count : 0));
    for (auto& Text : FTexts)
        FPointers.push_back(Text.data());
    FPointers.push_back(nullptr);
}

} // namespace platform

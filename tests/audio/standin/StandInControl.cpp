#include "StandIn.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace standin {
namespace {

struct TWorld {
    std::mutex Lock;
    std::vector<std::string> Calls;
    std::set<std::string> Failing;
    std::map<std::string, int> Counters;
    std::set<std::string> Alive;
    std::map<std::string, TStreamState> Streams;
};

// Never destroyed: a stand-in still loaded when the process exits records its unload after the
// statics of this library are gone.
TWorld& World() {
    static TWorld* W = new TWorld;
    return *W;
}

} // namespace

std::vector<std::string> Calls() {
    std::lock_guard Guard(World().Lock);
    return World().Calls;
}

void ClearCalls() {
    std::lock_guard Guard(World().Lock);
    World().Calls.clear();
}

// Living objects are forgotten, not destroyed: their names leave Alive and numbering restarts at
// 1.
void Reset() {
    std::lock_guard Guard(World().Lock);
    World().Calls.clear();
    World().Failing.clear();
    World().Counters.clear();
    World().Alive.clear();
    World().Streams.clear();
}

void FailEntryPoint(const std::string& Name, bool Fail) {
    std::lock_guard Guard(World().Lock);
    if (Fail)
        World().Failing.insert(Name);
    else
        World().Failing.erase(Name);
}

// The pointer leads into the map itself, so changes made through it are seen by the stream. Adding
// other streams does not move it, but Reset invalidates it.
TStreamState* Stream(const std::string& Name) {
    std::lock_guard Guard(World().Lock);
    if (!World().Alive.count(Name))
        return nullptr;
    auto It = World().Streams.find(Name);
    return It == World().Streams.end() ? nullptr : &It->second;
}

// Holds no lock here, because Stream takes the same mutex and std::mutex is not recursive.
void EndStream(const std::string& Name) {
    if (TStreamState* S = Stream(Name); S && !S->Repeat)
        S->Playing = false;
}

int LiveObjects() {
    std::lock_guard Guard(World().Lock);
    return static_cast<int>(World().Alive.size());
}

// Nine significant digits are enough to tell any two float values apart.
std::string Text(float Value) {
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%.9g", static_cast<double>(Value));
    return Buffer;
}

std::string Text(const void* Pointer) {
    if (!Pointer)
        return "null";
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%p", Pointer);
    return Buffer;
}

void Record(const std::string& Line) {
    std::lock_guard Guard(World().Lock);
    World().Calls.push_back(Line);
}

bool Fails(const std::string& Name) {
    std::lock_guard Guard(World().Lock);
    return World().Failing.count(Name) != 0;
}

std::string NewObject(const std::string& Kind) {
    std::lock_guard Guard(World().Lock);
    // A kind not seen before starts at 0 in the map, so the first stream is "stream1".
    std::string Name = Kind + std::to_string(++World().Counters[Kind]);
    World().Alive.insert(Name);
    if (Kind == "stream")
        World().Streams[Name] = TStreamState{};
    return Name;
}

void ObjectDestroyed(const std::string& Name) {
    std::lock_guard Guard(World().Lock);
    // The entry in Streams stays, but Stream checks Alive first and so returns nullptr.
    World().Alive.erase(Name);
}

} // namespace standin

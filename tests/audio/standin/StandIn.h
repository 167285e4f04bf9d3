#pragma once
// Control of the recording stand-in for the audio library (libaudiere.so built from
// StandInLibrary.cpp). The stand-in exports the sixteen entry points; every call the host makes on
// them and on the objects they return is recorded here as one line of text, in order:
//
//   AdrOpenDevice("", "") = device1
//   AdrCreateMemoryFile(0x5581..., 1234) = file1
//   AdrOpenSampleSourceFromFile(file1, 0) = source1
//   AdrOpenSound(device1, source1, 0xffffffff) = stream1
//   stream1.ref
//   stream1.setRepeat(1)
//   stream1.setVolume(0.289999992)
//
// Objects are named by kind and a number counted per kind from 1; a failed call shows "= null".
// The library's own load and unload are recorded too ("load", "unload, N objects alive"). This
// state lives in a library of its own that the test links, so it outlives the stand-in's unload.

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

std::vector<std::string> Calls();
void ClearCalls();
// Forgets the calls, the failures, the objects' numbering and the states of streams.
void Reset();

// Entry points named here return no object (their failure) until told otherwise.
void FailEntryPoint(const std::string& Name, bool Fail = true);

// What a stream reports; the stand-in's streams keep their state here, where a test can see and
// change it. A new stream is stopped, at volume 1, pan 0, pitch 1, not repeating, seekable.
struct TStreamState {
    bool Playing = false;
    bool Repeat = false;
    float Volume = 1.0f;
    float Pan = 0.0f;
    float Pitch = 1.0f;
    bool Seekable = true;
    std::int32_t Position = 0;
    int References = 0;
};
// The state of a stream by name ("stream1"), or nullptr when no such stream is alive.
TStreamState* Stream(const std::string& Name);
// A stream that does not repeat comes to its end by itself.
void EndStream(const std::string& Name);
// Objects made by the stand-in and not yet destroyed.
int LiveObjects();

// The same formats the recorder uses.
std::string Text(float Value);
std::string Text(const void* Pointer);

// Used by the stand-in library.
void Record(const std::string& Line);
bool Fails(const std::string& Name);
std::string NewObject(const std::string& Kind); // returns the new object's name
void ObjectDestroyed(const std::string& Name);

} // namespace standin

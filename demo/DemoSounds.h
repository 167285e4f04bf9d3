#pragma once
// The records of the demo archive, in table order.

#include "Encoders.h"

#include <string>
#include <vector>

struct TDemoRecord {
    std::string Key;
    TBytes Content;
    bool Enciphered = false;
};

std::vector<TDemoRecord> MakeDemoRecords();

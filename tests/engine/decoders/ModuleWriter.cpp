#include "ModuleWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dectest {
namespace {

void put(Bytes& out, const void* data, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}
void putText(Bytes& out, const char* text, std::size_t field) {
    Bytes padded(field, 0);
    std::memcpy(padded.data(), text, std::min(field, std::strlen(text)));
    put(out, padded.data(), field);
}
void putBe16(Bytes& out, int value) {
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}
void putLe16(Bytes& out, int value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}
void putLe32(Bytes& out, std::uint32_t value) {
    putLe16(out, int(value & 0xffff));
    putLe16(out, int(value >> 16));
}

std::vector<std::int8_t> sineSample(const ModuleSpec& spec) {
    std::vector<std::int8_t> sample(std::size_t(spec.cycleSamples * spec.cycles));
    for (std::size_t i = 0; i < sample.size(); ++i)
        sample[i] = std::int8_t(std::lrint(100 * std::sin(2 * M_PI * double(i) / spec.cycleSamples)));
    return sample;
}

} // namespace

double modFrequency(const ModuleSpec& spec) {
    return 3546895.0 / 254 / spec.cycleSamples;
}
double xmFrequency(const ModuleSpec& spec) {
    return 8363.0 * std::pow(2.0, 9.0 / 12) / spec.cycleSamples;
}

double s3mFrequency(const ModuleSpec& spec) {
    return 8363.0 * std::pow(2.0, 9.0 / 12) / spec.cycleSamples;
}

Bytes writeS3m(const ModuleSpec& spec) {
    const std::vector<std::int8_t> sample = sineSample(spec);
    const auto pad16 = [](Bytes& out) { out.resize((out.size() + 15) / 16 * 16, 0); };
    // Header, orders, pointers and panning: 96 + 2 + 2 + 2 + 32 bytes, the instrument after at 144,
    // the pattern at 224, the sample data after that.
    Bytes out;
    putText(out, "tone", 28);
    out.push_back(0x1a);
    out.push_back(16); // module
    putLe16(out, 0);
    putLe16(out, 2);      // orders (even)
    putLe16(out, 1);      // instruments
    putLe16(out, 1);      // patterns
    putLe16(out, 0);      // flags
    putLe16(out, 0x1320); // made with version 3.20
    putLe16(out, 2);      // unsigned samples
    put(out, "SCRM", 4);
    out.push_back(64);   // global volume
    out.push_back(6);    // speed
    out.push_back(125);  // tempo
    out.push_back(0xb0); // stereo, master volume 48
    out.push_back(0);    // ultra click removal
    out.push_back(252);  // the panning table below applies
    Bytes reserved(10, 0);
    put(out, reserved.data(), reserved.size());
    for (int channel = 0; channel < 32; ++channel) // L1, R1, L2, R2, then unused
        out.push_back(channel < 4 ? std::uint8_t((channel % 2) * 8 + channel / 2) : 255);
    out.push_back(0);   // order 0: pattern 0
    out.push_back(255); // end of the song
    putLe16(out, 144 / 16);
    putLe16(out, 224 / 16);
    for (int channel = 0; channel < 32; ++channel) // hard left, hard right
        out.push_back(std::uint8_t(0x20 | (channel % 2 ? 15 : 0)));
    pad16(out);

    const std::size_t sampleAt = 224 + (2 + 14 + 4 + 64 + 15) / 16 * 16; // after the pattern below
    out.push_back(1);                                                    // a sample
    putText(out, "sine.raw", 12);
    out.push_back(std::uint8_t(sampleAt / 16 >> 16));
    putLe16(out, int(sampleAt / 16 & 0xffff));
    putLe32(out, std::uint32_t(sample.size()));
    putLe32(out, 0);
    putLe32(out, std::uint32_t(sample.size()));
    out.push_back(64); // volume
    out.push_back(0);
    out.push_back(0); // not packed
    out.push_back(1); // looped
    putLe32(out, 8363);
    Bytes internal(12, 0);
    put(out, internal.data(), internal.size());
    putText(out, "sine", 28);
    put(out, "SCRS", 4);

    // The pattern, packed: row 0 plays A-4 on both channels, the last row breaks, rows end in 0.
    Bytes rows;
    for (int row = 0; row < 64; ++row) {
        if (row == 0) {
            for (int channel : {0, 1}) {
                rows.push_back(std::uint8_t(32 | 64 | channel));
                rows.push_back(0x49); // octave 4, A
                rows.push_back(1);
                rows.push_back(channel == 0 ? 64 : 32);
            }
        }
        if (row == spec.rows - 1 && spec.rows < 64) {
            rows.push_back(128 | 2);
            rows.push_back(3); // C: pattern break
            rows.push_back(0);
        }
        rows.push_back(0);
    }
    putLe16(out, int(rows.size() + 2));
    put(out, rows.data(), rows.size());
    pad16(out);
    out.resize(sampleAt, 0);
    for (std::int8_t value : sample)
        out.push_back(std::uint8_t(value + 128));
    return out;
}

double itFrequency(const ModuleSpec& spec) {
    return 8363.0 * std::pow(2.0, 9.0 / 12) / spec.cycleSamples;
}

Bytes writeIt(const ModuleSpec& spec) {
    const std::vector<std::int8_t> sample = sineSample(spec);
    // Header 192, orders 2, one sample header offset, one pattern offset: the sample header at 202,
    // the pattern at 282, the sample data after it.
    constexpr std::uint32_t kSampleHeaderAt = 202, kPatternAt = 282;
    Bytes out;
    put(out, "IMPM", 4);
    putText(out, "tone", 26);
    putLe16(out, 0x1004); // pattern row highlight
    putLe16(out, 2);      // orders
    putLe16(out, 0);      // instruments
    putLe16(out, 1);      // samples
    putLe16(out, 1);      // patterns
    putLe16(out, 0x0214); // made with, compatible with 2.14
    putLe16(out, 0x0214);
    putLe16(out, 0x0009); // stereo, linear slides, samples without instruments
    putLe16(out, 0);
    out.push_back(128); // global volume
    out.push_back(48);  // mix volume
    out.push_back(6);   // speed
    out.push_back(125); // tempo
    out.push_back(128); // panning separation
    out.push_back(0);
    putLe16(out, 0); // no message
    putLe32(out, 0);
    putLe32(out, 0);
    for (int channel = 0; channel < 64; ++channel) // hard left, hard right, the rest off
        out.push_back(channel == 0 ? 0 : channel == 1 ? 64 : 128 + 32);
    for (int channel = 0; channel < 64; ++channel)
        out.push_back(64);
    out.push_back(0);
    out.push_back(255);
    putLe32(out, kSampleHeaderAt);
    putLe32(out, kPatternAt);

    Bytes rows;
    for (int row = 0; row < spec.rows; ++row) {
        if (row == 0) {
            for (int channel : {0, 1}) {
                rows.push_back(std::uint8_t(128 | (channel + 1)));
                rows.push_back(1 | 2 | 4); // note, sample, volume
                rows.push_back(69);
                rows.push_back(1);
                rows.push_back(channel == 0 ? 64 : 32);
            }
        }
        if (row == spec.rows - 1 && spec.rows < 64) {
            rows.push_back(128 | 3);
            rows.push_back(8); // command
            rows.push_back(3); // C: pattern break
            rows.push_back(0);
        }
        rows.push_back(0);
    }
    const std::uint32_t sampleDataAt = kPatternAt + 8 + std::uint32_t(rows.size());

    put(out, "IMPS", 4);
    putText(out, "sine.raw", 12);
    out.push_back(0);
    out.push_back(64);   // global volume
    out.push_back(0x11); // sample present, looped, 8-bit
    out.push_back(64);   // volume
    putText(out, "sine", 26);
    out.push_back(1); // signed samples
    out.push_back(0); // no default panning
    putLe32(out, std::uint32_t(sample.size()));
    putLe32(out, 0);
    putLe32(out, std::uint32_t(sample.size()));
    putLe32(out, 8363);
    putLe32(out, 0);
    putLe32(out, 0);
    putLe32(out, sampleDataAt);
    putLe32(out, 0); // no vibrato

    putLe16(out, int(rows.size()));
    putLe16(out, spec.rows);
    putLe32(out, 0);
    put(out, rows.data(), rows.size());
    put(out, sample.data(), sample.size());
    return out;
}

Bytes writeS3mSong(int orders) {
    orders = std::clamp(orders, 1, 254);
    constexpr int kPatterns = 4, kChannels = 4;
    // Three samples: a looped tone with harmonics, a long decaying tone without a loop, a noise hit.
    std::vector<std::vector<std::int8_t>> samples(3);
    for (int i = 0; i < 64 * 8; ++i) {
        const double phase = 2 * M_PI * i / 64;
        samples[0].push_back(std::int8_t(std::lrint(70 * std::sin(phase) + 30 * std::sin(3 * phase))));
    }
    for (int i = 0; i < 40000; ++i) {
        const double phase = 2 * M_PI * i / 50;
        samples[1].push_back(std::int8_t(std::lrint(
            std::exp(-i / 15000.0) * (80 * std::sin(phase) + 25 * std::sin(2.01 * phase + i / 3000.0)))));
    }
    std::uint32_t noise = 7;
    for (int i = 0; i < 3000; ++i) {
        noise = noise * 1103515245u + 12345u;
        samples[2].push_back(std::int8_t(std::lrint(int((noise >> 16) & 0xff) - 128) * std::exp(-i / 600.0)));
    }
    const bool looped[3] = {true, false, false};

    // A cell: note as octave << 4 | semitone (255 none), instrument, volume (-1 none), command
    // letter (0 none) and its parameter.
    struct Cell {
        int note = 255, instrument = 0, volume = -1;
        char command = 0;
        int info = 0;
    };
    std::uint32_t dice = 99;
    const auto roll = [&dice](int n) {
        dice = dice * 1664525u + 1013904223u;
        return int((dice >> 16) % std::uint32_t(n));
    };
    std::vector<Bytes> patterns;
    for (int p = 0; p < kPatterns; ++p) {
        Bytes rows;
        for (int row = 0; row < 64; ++row) {
            Cell cells[kChannels];
            // A lead with vibrato, volume slides and arpeggio.
            if (row % 4 == 0)
                cells[0] = {4 << 4 | roll(12), 1, 40 + roll(24), 'H', 0x40 | (1 + roll(6))};
            else if (row % 4 == 2)
                cells[0].command = 'D', cells[0].info = roll(2) ? 0x02 : 0x20;
            else if (row % 8 == 3)
                cells[0].command = 'J', cells[0].info = 0x37;
            // The long sample, started at offsets, slid to new notes, with tremolo.
            if (row % 16 == 0)
                cells[1] = {3 << 4 | roll(12), 2, 64, 'O', roll(4)};
            else if (row % 16 == 8)
                cells[1] = {3 << 4 | roll(12), 0, -1, 'G', 0x08};
            else if (row % 16 > 8)
                cells[1].command = 'G', cells[1].info = 0;
            else if (row % 16 == 4)
                cells[1].command = 'R', cells[1].info = 0x46;
            // Noise hits, some retriggered.
            if (row % 2 == 0)
                cells[2] = {5 << 4, 3, 20 + roll(40), row % 8 == 6 ? 'Q' : char(0), 0x03};
            // A bass that slides down and back up.
            if (row % 8 == 0)
                cells[3] = {2 << 4 | roll(12), 1, 50, 0, 0};
            else if (row % 8 < 4)
                cells[3].command = 'E', cells[3].info = 0x03;
            else
                cells[3].command = 'F', cells[3].info = 0x02;
            // Once a pattern, the tempo moves (and back at the next pattern's start).
            if (row == 32)
                cells[3].command = 'T', cells[3].info = 125 + 10 * p;
            if (row == 0 && p > 0 && cells[3].command == 0)
                cells[3].command = 'T', cells[3].info = 125;
            for (int c = 0; c < kChannels; ++c) {
                const Cell& cell = cells[c];
                const int what = c | (cell.note != 255 || cell.instrument ? 32 : 0) |
                                 (cell.volume >= 0 ? 64 : 0) | (cell.command ? 128 : 0);
                if (what == c)
                    continue;
                rows.push_back(std::uint8_t(what));
                if (what & 32) {
                    rows.push_back(std::uint8_t(cell.note));
                    rows.push_back(std::uint8_t(cell.instrument));
                }
                if (what & 64)
                    rows.push_back(std::uint8_t(cell.volume));
                if (what & 128) {
                    rows.push_back(std::uint8_t(cell.command - 'A' + 1));
                    rows.push_back(std::uint8_t(cell.info));
                }
            }
            rows.push_back(0);
        }
        patterns.push_back(std::move(rows));
    }

    const int orderCount = (orders + 1) / 2 * 2; // even, padded with the end marker
    const auto pad16 = [](Bytes& out) { out.resize((out.size() + 15) / 16 * 16, 0); };
    // The layout: header, orders, pointers and panning, then the instruments, the patterns and the
    // sample data, each on a 16-byte boundary.
    const std::size_t headerEnd = 96 + std::size_t(orderCount) + 2 * 3 + 2 * kPatterns + 32;
    const std::size_t instrumentsAt = (headerEnd + 15) / 16 * 16;
    std::vector<std::size_t> patternAt;
    std::size_t at = instrumentsAt + 3 * 80;
    for (const Bytes& rows : patterns) {
        patternAt.push_back(at);
        at = (at + 2 + rows.size() + 15) / 16 * 16;
    }
    std::vector<std::size_t> sampleAt;
    for (const auto& sample : samples) {
        sampleAt.push_back(at);
        at = (at + sample.size() + 15) / 16 * 16;
    }

    Bytes out;
    putText(out, "busy", 28);
    out.push_back(0x1a);
    out.push_back(16);
    putLe16(out, 0);
    putLe16(out, orderCount);
    putLe16(out, 3);
    putLe16(out, kPatterns);
    putLe16(out, 0);
    putLe16(out, 0x1320);
    putLe16(out, 2); // unsigned samples
    put(out, "SCRM", 4);
    out.push_back(64);
    out.push_back(6);
    out.push_back(125);
    out.push_back(0xb0);
    out.push_back(0);
    out.push_back(252);
    Bytes reserved(10, 0);
    put(out, reserved.data(), reserved.size());
    for (int channel = 0; channel < 32; ++channel)
        out.push_back(channel < kChannels ? std::uint8_t((channel % 2) * 8 + channel / 2) : 255);
    for (int i = 0; i < orderCount; ++i)
        out.push_back(i < orders ? std::uint8_t((i * 7 + i / 4) % kPatterns) : 255);
    for (int i = 0; i < 3; ++i)
        putLe16(out, int((instrumentsAt + 80 * std::size_t(i)) / 16));
    for (std::size_t p : patternAt)
        putLe16(out, int(p / 16));
    for (int channel = 0; channel < 32; ++channel) // left, right, a little left, a little right
        out.push_back(std::uint8_t(0x20 | (channel % 4 == 0   ? 2
                                           : channel % 4 == 1 ? 13
                                           : channel % 4 == 2 ? 5
                                                              : 10)));
    pad16(out);

    for (int i = 0; i < 3; ++i) {
        const std::size_t data = sampleAt[std::size_t(i)] / 16;
        const auto length = std::uint32_t(samples[std::size_t(i)].size());
        out.push_back(1);
        putText(out, "sample.raw", 12);
        out.push_back(std::uint8_t(data >> 16));
        putLe16(out, int(data & 0xffff));
        putLe32(out, length);
        putLe32(out, 0);
        putLe32(out, length);
        out.push_back(64);
        out.push_back(0);
        out.push_back(0);
        out.push_back(looped[i] ? 1 : 0);
        putLe32(out, 8363 + 1000 * std::uint32_t(i));
        Bytes internal(12, 0);
        put(out, internal.data(), internal.size());
        putText(out, "sample", 28);
        put(out, "SCRS", 4);
    }
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        out.resize(patternAt[p], 0);
        putLe16(out, int(patterns[p].size() + 2));
        put(out, patterns[p].data(), patterns[p].size());
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out.resize(sampleAt[i], 0);
        for (std::int8_t value : samples[i])
            out.push_back(std::uint8_t(value + 128));
    }
    pad16(out);
    return out;
}

Bytes writeMod(const ModuleSpec& spec) {
    const std::vector<std::int8_t> sample = sineSample(spec);
    Bytes out;
    putText(out, "tone", 20);
    for (int i = 0; i < 31; ++i) { // sample headers: lengths in words
        putText(out, i == 0 ? "sine" : "", 22);
        putBe16(out, i == 0 ? int(sample.size() / 2) : 0);
        out.push_back(0);                                  // finetune
        out.push_back(i == 0 ? 64 : 0);                    // volume
        putBe16(out, 0);                                   // loop start
        putBe16(out, i == 0 ? int(sample.size() / 2) : 1); // loop length
    }
    out.push_back(std::uint8_t(spec.orders)); // song length: pattern 0 that many times
    out.push_back(127);                       // restart byte
    Bytes orders(128, 0);
    put(out, orders.data(), orders.size());
    put(out, "M.K.", 4);
    // Pattern 0: 64 rows of 4 channels of 4 bytes.
    Bytes pattern(64 * 4 * 4, 0);
    const auto note = [&](int row, int channel, int sampleNumber, int period, int effect, int parameter) {
        std::uint8_t* cell = &pattern[std::size_t((row * 4 + channel) * 4)];
        cell[0] = std::uint8_t((sampleNumber & 0xf0) | ((period >> 8) & 0x0f));
        cell[1] = std::uint8_t(period);
        cell[2] = std::uint8_t(((sampleNumber & 0x0f) << 4) | effect);
        cell[3] = std::uint8_t(parameter);
    };
    note(0, 0, 1, 254, 0xC, 64); // full volume, hard left
    note(0, 1, 1, 254, 0xC, 32); // half volume, hard right
    if (spec.rows < 64)
        note(spec.rows - 1, 2, 0, 0, 0xD, 0); // pattern break: the song ends there
    put(out, pattern.data(), pattern.size());
    put(out, sample.data(), sample.size());
    return out;
}

Bytes writeXm(const ModuleSpec& spec) {
    const std::vector<std::int8_t> sample = sineSample(spec);
    constexpr int kChannels = 8;
    Bytes out;
    putText(out, "Extended Module: ", 17);
    putText(out, "tone", 20);
    out.push_back(0x1a);
    putText(out, "test writer", 20);
    putLe16(out, 0x0104);
    putLe32(out, 276); // header size, from this field on
    putLe16(out, 1);   // song length
    putLe16(out, 0);   // restart position
    putLe16(out, kChannels);
    putLe16(out, 1);   // patterns
    putLe16(out, 1);   // instruments
    putLe16(out, 1);   // linear frequency table
    putLe16(out, 6);   // speed
    putLe16(out, 125); // tempo
    Bytes orders(256, 0);
    put(out, orders.data(), orders.size());

    // The pattern, unpacked: 5 bytes a cell (note, instrument, volume column, effect, parameter).
    const int rows = spec.rows;
    Bytes cells(std::size_t(rows * kChannels * 5), 0);
    const auto cell = [&](int row, int channel) {
        return &cells[std::size_t((row * kChannels + channel) * 5)];
    };
    const std::uint8_t a4 = 58; // 1 is C-0
    std::uint8_t* left = cell(0, 0);
    left[0] = a4, left[1] = 1, left[2] = 0x10 + 64, left[3] = 8, left[4] = 0x00; // volume 64, pan left (8xx)
    std::uint8_t* right = cell(0, 1);
    right[0] = a4, right[1] = 1, right[2] = 0x10 + 32, right[3] = 8, right[4] = 0xff; // volume 32, pan right
    putLe32(out, 9);                                                                  // pattern header size
    out.push_back(0);                                                                 // packing type
    putLe16(out, rows);
    putLe16(out, int(cells.size()));
    put(out, cells.data(), cells.size());

    // The instrument with its one sample.
    const std::size_t instrumentStart = out.size();
    putLe32(out, 263);
    putText(out, "sine", 22);
    out.push_back(0);        // type
    putLe16(out, 1);         // samples
    putLe32(out, 40);        // sample header size
    Bytes rest(263 - 33, 0); // keymap (all notes to sample 0), envelopes off, no fadeout
    put(out, rest.data(), rest.size());
    (void)instrumentStart;
    putLe32(out, std::uint32_t(sample.size())); // length
    putLe32(out, 0);                            // loop start
    putLe32(out, std::uint32_t(sample.size())); // loop length
    out.push_back(64);                          // volume
    out.push_back(0);                           // finetune
    out.push_back(1);                           // forward loop, 8-bit
    out.push_back(128);                         // panning
    out.push_back(0);                           // relative note
    out.push_back(0);                           // reserved
    putText(out, "sine", 22);
    std::int8_t previous = 0; // sample data as deltas
    for (std::int8_t value : sample) {
        out.push_back(std::uint8_t(std::int8_t(value - previous)));
        previous = value;
    }
    return out;
}

} // namespace dectest

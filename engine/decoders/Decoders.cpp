// The entry to the decoders: probing, in a fixed order, and opening by format code.
#include "Decoders.h"
#include "DecoderSource.h"

#include <cstring>

using namespace audiere;

namespace adr {
namespace {

constexpr std::int32_t kHeadSize = 4096;

// Autodetection. Each probe starts from the first byte. The order matters:
//  1. Speex in Ogg, recognised by its first packet ("Speex   " in the first page), before
//     libsndfile, which would otherwise take every Ogg stream for Vorbis or Opus.
//  2. Native FLAC through libFLAC, which goes on past a damaged frame where libsndfile stops; Ogg
//     Vorbis through libvorbisfile, whose seeks are exact; and libsndfile for RIFF WAVE, AIFF, Ogg
//     Opus (and any FLAC or Vorbis stream those two refuse). Each has an exact signature at
//     offset 0, so these are tried only when one is there.
//  3. MPEG audio. It has no signature at offset 0 (just an ID3v2 tag or a frame sync), so the probe
//     asks for a chain of consistent frame headers; it comes after the formats that have one, so a
//     WAVE whose samples happen to contain sync words is never taken for MPEG.
//  4. Tracker modules last: a MOD has no magic at offset 0 and libopenmpt's recognition of the old
//     formats is heuristic, the most permissive of all the probes.
SampleSource* autodetect(File* file) {
    const std::vector<std::uint8_t> head = readHead(file, kHeadSize);
    if (looksLikeOggSpeex(head)) {
        file->seek(0, FROM_BEGIN);
        return openSpeexDecoder(file);
    }
    if (looksLikeFlac(head)) {
        file->seek(0, FROM_BEGIN);
        if (SampleSource* source = openFlacDecoder(file))
            return source;
    }
    if (looksLikeOggVorbis(head)) {
        file->seek(0, FROM_BEGIN);
        if (SampleSource* source = openVorbisDecoder(file))
            return source;
    }
    if (looksLikeSndfile(head)) {
        file->seek(0, FROM_BEGIN);
        if (SampleSource* source = openSndfileDecoder(file, SndfileKind::Any))
            return source;
    }
    if (!file->seek(0, FROM_BEGIN))
        return nullptr;
    if (SampleSource* source = openMpegDecoder(file, true))
        return source;
    if (!file->seek(0, FROM_BEGIN))
        return nullptr;
    return openModuleDecoder(file, true);
}

SampleSource* openAs(File* file, FileFormat format) {
    if (format == FF_AUTODETECT)
        return autodetect(file);
    if (!file->seek(0, FROM_BEGIN))
        return nullptr;
    switch (format) {
    case FF_WAV:
        return openSndfileDecoder(file, SndfileKind::Wav);
    case FF_AIFF:
        return openSndfileDecoder(file, SndfileKind::Aiff);
    case FF_FLAC:
        if (SampleSource* source = openFlacDecoder(file))
            return source;
        return file->seek(0, FROM_BEGIN) ? openSndfileDecoder(file, SndfileKind::Flac) : nullptr;
    case FF_OGG:
        if (looksLikeOggVorbis(readHead(file, kHeadSize)) && file->seek(0, FROM_BEGIN))
            if (SampleSource* source = openVorbisDecoder(file))
                return source;
        return file->seek(0, FROM_BEGIN) ? openSndfileDecoder(file, SndfileKind::Ogg) : nullptr;
    case FF_MP3:
        return openMpegDecoder(file, false);
    case FF_MOD:
        return openModuleDecoder(file, false);
    case FF_SPEEX:
        return openSpeexDecoder(file);
    default:
        return nullptr;
    }
}

} // namespace

SampleSource* openDecoder(File* file, FileFormat format) {
    if (!file)
        return nullptr;
    // Held for the call: a source that opens takes its own reference, and a file nobody else holds
    // is destroyed here when nothing opens.
    RefPtr<File> hold(file);
    try {
        return openAs(file, format);
    } catch (...) {
        return nullptr;
    }
}

const char* supportedFileFormats() {
    return "RIFF WAVE:wav;"
           "AIFF:aiff,aif,aifc;"
           "FLAC:flac;"
           "Ogg Vorbis and Opus:ogg,oga,opus;"
           "MPEG audio layers I, II and III:mp3,mp2,mp1,mpga;"
           "Tracker "
           "modules:mod,xm,s3m,it,mptm,669,amf,ams,dbm,dmf,dsm,far,mdl,med,mtm,okt,psm,ptm,stm,ult,umx;"
           "Speex in Ogg:spx";
}

} // namespace adr

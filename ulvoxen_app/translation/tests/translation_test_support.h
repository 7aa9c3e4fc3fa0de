// Packs made in memory for the translation tests: members gzip-compressed
// and joined, with the catalogue descriptor that matches them.
#pragma once

#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox::test {

struct MadePack {
    TranslationPack pack;
    Bytes file;
};

Bytes gzipBytes(const Bytes& content);
TranslationData describeBytes(const Bytes& bytes);
// Members in component order: three or four contents.
MadePack makePack(const std::string& source, const std::string& target, const std::vector<Bytes>& members,
                  std::int64_t version = 1);
// The manifest text that lists these packs.
std::string manifestOf(const std::vector<TranslationPack>& packs);

}  // namespace ulvox::test

#pragma once
// Small file and package helpers shared by the skill tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <zip.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace zanu::skillcmd::testing {

inline void putFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(mkdirAll(pathDir(path)));
  ASSERT_TRUE(writeFileAtomic(path, text, mode));
}

struct CraftedEntry {
  std::string name, body;
  mode_t mode = 0;  // 0: no Unix attributes recorded
};

inline std::string craftedZip(const std::vector<CraftedEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    zip_source_t* body = zip_source_buffer(za, e.body.data(), e.body.size(), 0);
    zip_int64_t idx = e.name.back() == '/' ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                                           : zip_file_add(za, e.name.c_str(), body, ZIP_FL_ENC_UTF_8);
    if (e.name.back() == '/') zip_source_free(body);
    zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 1);
    if (e.mode) {
      mode_t type = e.name.back() == '/' ? S_IFDIR : S_IFREG;
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(type | e.mode) << 16);
    }
  }
  zip_close(za);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  std::string out(static_cast<size_t>(zip_source_tell(src)), '\0');
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

inline std::string envelope(const Json& data) { return toJSON(Json{{"ok", true}, {"data", data}, {"error", nullptr}}); }

}  // namespace zanu::skillcmd::testing

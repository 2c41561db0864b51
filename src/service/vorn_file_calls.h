// The vorn platform calls behind a key's over-the-air file transfers and its
// certificate records: the six operations of IFileService and the two
// certificate operations of IKeyService, as free functions over the
// service-account pool so that VornService's methods forward to them:
//
//   Result<std::vector<domain::File>> VornService::FetchFiles(domain::KeySerialNumber s) {
//     return vornfiles::FetchFiles(*httpService, s);
//   }
//
// Each call sends exactly one request and reads the reply body as the
// platform's result envelope whatever the HTTP status was; a body that is no
// envelope (an error page, the empty body of a request the pool could not
// build or send) fails the call with the decoding error. Nothing is retried
// here and nothing is kept between calls, so every function may run on many
// threads at once. Log lines carry the decoding error or a fixed text, never
// file contents or certificate data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "wexo/pool.h"

namespace ostrel::service::vornfiles {

// The transfers pending for the key, in the platform's order. An envelope
// without "result" is an empty list ("rc" is not looked at); an entry whose
// data is not Base64 is left out. Crc and RetryCount stay 0.
Result<std::vector<domain::File>> FetchFiles(wexo::HttpServicePool& pool, domain::KeySerialNumber serial);

// The three transfer state updates ("DOWNLOADING", "DOWNLOADED", "FAILED").
// Success is a readable envelope; neither "rc" nor "result" is looked at.
Status StartFileDownload(wexo::HttpServicePool& pool, const std::string& id);
Status DownloadedFile(wexo::HttpServicePool& pool, const std::string& id);
Status FailedDownload(wexo::HttpServicePool& pool, const std::string& id, const std::string& error,
                      std::int64_t retry_count);

// Reports the transfers completed in a session, ids in the given order.
Status TransferCompleted(wexo::HttpServicePool& pool, const std::vector<std::string>& ids);

// Stores the key's certificate ("certificate") or CA ("ca") record; the
// stored record is returned. An envelope without "result" fails with
// "unknown error when updating key".
MaybeResult<domain::Certificate> UpdateKeyCertificate(wexo::HttpServicePool& pool,
                                                      const domain::UpdateCertificate& certificate);
MaybeResult<domain::Certificate> UpdateKeyCA(wexo::HttpServicePool& pool, const domain::UpdateCertificate& ca);

// Has the platform evaluate pending transfers. Success needs a "result" and
// an "rc" of at most 210 (lower codes, negative ones too, count as success);
// otherwise "could not evaluate".
Status Evaluate(wexo::HttpServicePool& pool);

}  // namespace ostrel::service::vornfiles

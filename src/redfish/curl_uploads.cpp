// The upload operations of the request object: form uploads of a firmware
// image, multipart uploads with an "UpdateParameters" part, and the raw
// streamed POST of a file.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <variant>

#include "redfish/WYRCurlCommon.h"
#include "redfish/curl_session.h"
#include "redfish/redfish_log.h"
#include "redfish/single_transfer.h"
#include "redfish/update_parameters.h"

namespace {

constexpr char kOctetStream[] = "application/octet-stream";
constexpr char kJson[] = "application/json";

struct FilePart {
    const char* name;
    const std::string* path;
    const char* contentType;
};
struct TextPart {
    const char* name;
    const std::string* contents;
    const char* contentType;
};
using FormPart = std::variant<FilePart, TextPart>;

// Builds the form into the session in the order given and sets it as the
// request's body; a part libcurl refuses fails the operation (0xE000) rather
// than sending an incomplete form.
int AttachForm(CurlSession& session, std::initializer_list<FormPart> parts) {
    curl_httppost* last = nullptr;
    for (const FormPart& part : parts) {
        bool added = false;
        if (const auto* file = std::get_if<FilePart>(&part)) {
            added = curl_library::FormAddFile(&session.form, &last, file->name, *file->path,
                                              file->contentType);
        } else {
            const auto& text = std::get<TextPart>(part);
            added = curl_library::FormAddText(&session.form, &last, text.name, *text.contents,
                                              text.contentType);
        }
        if (!added) {
            REDFISH_LOG("Unable to add form part %s",
                        std::visit([](const auto& p) { return p.name; }, part));
            return redfish_status::kGeneralFailure;
        }
    }
    curl_library::SetPointer(session.handle, CURLOPT_HTTPPOST, session.form);
    return 0;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

RedfishLibStatus WYRCurlCommon::FileUpload(const std::string& path, const HeaderMap& headers,
                                           HTTPResponse* response) const {
    SingleTransfer transfer{"FileUpload POST: ", "localFileUpload", TransferKind::kUpload};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        REDFISH_LOG("localFileUpload Path = %s", path.c_str());
        const std::string send = "send";
        return AttachForm(
            session, {FilePart{"sendfile", &path, nullptr}, TextPart{"filename", &path, nullptr},
                      TextPart{"submit", &send, nullptr}});
    });
}

RedfishLibStatus WYRCurlCommon::FileUploadForRollback(const std::string& path,
                                                      const std::string& json,
                                                      const HeaderMap& headers,
                                                      HTTPResponse* response) const {
    SingleTransfer transfer{"FileUploadForRollback POST: ", "localFileUploadForRollback",
                            TransferKind::kUpload};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        REDFISH_LOG("localFileUploadForRollback Path = %s", path.c_str());
        return AttachForm(session, {FilePart{"UpdateFile", &path, kOctetStream},
                                    TextPart{"UpdateParameters", &json, kJson}});
    });
}

RedfishLibStatus WYRCurlCommon::FileUploadWithPostData(const std::string& path,
                                                       const std::string& json,
                                                       const HeaderMap& headers,
                                                       HTTPResponse* response) const {
    SingleTransfer transfer{"FileUploadWithPostData POST: ", "localFileUploadWithPostData",
                            TransferKind::kUpload};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        REDFISH_LOG("localFileUploadWithPostData Path = %s", path.c_str());
        return AttachForm(session, {FilePart{"UpdateFile", &path, kOctetStream},
                                    TextPart{"UpdateParameters", &json, kJson}});
    });
}

RedfishLibStatus WYRCurlCommon::MultipartFileUpload(const std::string& path,
                                                    const HeaderMap& headers,
                                                    HTTPResponse* response,
                                                    std::int32_t kind) const {
    if (MultipartPushUriAvailable == 1) {
        std::string parameters;
        SingleTransfer transfer{"POST: ", "localMultipartFileUpload", TransferKind::kUpload,
                                [&] { parameters = BuildUpdateParameters(kind); }};
        return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
            REDFISH_LOG("localMultipartFileUpload Path = %s", path.c_str());
            return AttachForm(session, {TextPart{"UpdateParameters", &parameters, kJson},
                                        FilePart{"UpdateFile", &path, kOctetStream}});
        });
    }

    // The raw streamed POST: the file's bytes are the body. The file stays open
    // until the transfer is over.
    FileHandle file;
    SingleTransfer transfer{"POST: ", "localFileUploadPostData", TransferKind::kUpload};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        REDFISH_LOG("localFileUploadPostData Path = %s", path.c_str());
        // A file that cannot be opened or examined never reaches the transfer.
        file.reset(std::fopen(path.c_str(), "rb"));
        struct stat status {};
        if (!file || ::fstat(::fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
            REDFISH_LOG("localFileUploadPostData cannot read %s", path.c_str());
            file.reset();
            return static_cast<int>(redfish_status::kGeneralFailure);
        }
        curl_library::SetLong(session.handle, CURLOPT_POST, 1L);
        curl_library::SetOffset(session.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(status.st_size));
        curl_library::SetReadCallback(session.handle, ReadFromFile);
        curl_library::SetPointer(session.handle, CURLOPT_READDATA, file.get());
        return 0;
    });
}

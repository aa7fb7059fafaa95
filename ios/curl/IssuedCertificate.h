// The reply text of getRequest and getRequestWithCert, an issued certificate installed on the way.
#pragma once

#include <string>

// status 403: the Base64 of the bytes; strict UTF-8: the text; a 2xx reply of one DER certificate:
// installed (with its key: into the container and "MY"; without: "CA" or "ADDRESSBOOK"; a
// self-signed one not at all, answered as Base64) and answered as its thumbprint; any other
// status: the Base64 of the bytes. A store that refuses the certificate, and a reply that is no
// certificate, raise the module exception.
std::string issuedReplyText(long status, const std::string& bytes);

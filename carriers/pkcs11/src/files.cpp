// Container files kept as token objects: the two certificate files (certificate objects with the
// key's identifier) and the extensions file (our data object with the key's label, whose value is
// the stored key data: a 16-byte header, then the file's contents).
#include <cstring>

#include "p11/p11.h"

namespace p11 {

namespace {

// Presents objects on a token as files that can be opened, read, measured, written and removed.
// init has to run first, because it sets the label, the identifier and the object handle the other
// methods work with. load then fetches the value once into a cached copy, from which read and
// get_size answer, while writes and removals go to the token through the handler. The extensions
// file builds on the same cache but hides its header from the reader.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
  return CK_ATTRIBUTE{t, n == 0 ? nullptr : const_cast<void*>(p), static_cast<CK_ULONG>(n)};
}

constexpr size_t kHeader = 16;

}  // namespace

uint32_t Pkcs11PublicFile::load() {
  if (loaded_) return 0;
  uint32_t st = handler_->read_object_attribute(session_, object_, kAttrValue, value_);
  // Set after a successful read only, so a failed one is tried again by the next call.
  if (st == 0) loaded_ = true;
  return st;
}

uint32_t Pkcs11PublicFile::read(Bytes& out) {
  uint32_t st = load();
  if (st == 0) out = value_;
  return st;
}

uint32_t Pkcs11PublicFile::get_size(uint64_t& out) {
  uint32_t st = load();
  if (st == 0) out = value_.size();
  return st;
}

uint32_t Pkcs11PublicFile::unlink() {
  // A zero handle means there is no object, so removing an absent or already removed file
  // succeeds.
  if (object_ == 0) return 0;
  uint32_t st = handler_->delete_object(session_, object_);
  if (st == 0) object_ = 0;
  return st;
}

// ---- certificates ----

uint32_t Pkcs11CertFile::init(uint32_t mode, const PubKey& key) {
  label_ = key.label;
  cka_id_ = key.cka_id;
  if (mode & RDR_OPEN_CREATE) {
    CK_OBJECT_HANDLE h = 0;
    uint32_t st = handler_->get_object_by_attr(session_, kCertificate, kById, cka_id_.data(), cka_id_.size(), &h);
    // For creation a missing certificate is no error: the handle stays 0. An existing one is kept,
    // so that unlink can remove it.
    if (st == kNotFound) h = 0;
    else if (st != 0) return st;
    object_ = h;
    return 0;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(CKA_ID, cka_id_.data(), cka_id_.size()),
                      attr(CKA_TOKEN, &yes, 1)};
  std::vector<CK_OBJECT_HANDLE> certs;
  uint32_t st = handler_->list_objects(session_, t, 3, certs);
  if (st != 0) return st;
  if (certs.empty()) return kNotFound;
  // Several certificates may carry one identifier, and the one that expires last is chosen. With
  // end times 100, 300 and 200 the second is kept; on a tie the earlier one stays. The first flag
  // lets a certificate in even when its time is 0.
  uint64_t best = 0;
  bool first = true;
  for (CK_OBJECT_HANDLE c : certs) {
    Bytes v;
    st = handler_->read_object_attribute(session_, c, kAttrValue, v);
    if (st != 0) return st;
    uint64_t t_after = getNotAfterTimeFromCertInDER(v);
    if (first || t_after > best) {
      best = t_after;
      object_ = c;
      value_ = v;
      // The chosen value is already in hand, so load does not read it from the token again.
      loaded_ = true;
      first = false;
    }
  }
  return 0;
}

uint32_t Pkcs11CertFile::write_with(const Bytes& data, bool tls) {
  Bytes subject = getSubjectFromCertInDER(data);
  // Checked before the token is touched, so a refused certificate leaves no object behind.
  if (subject.empty() || is_hsm_gen_arm_certificate(subject)) return kBadParam;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE ct = CKC_X_509;
  CK_ULONG category = 1;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> t = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(CKA_LABEL, label_.data(), label_.size()),
                                 attr(CKA_TOKEN, &yes, 1)};
  // Sent for the TLS variant alone, because the attribute is a vendor's own and another library
  // may reject the whole template for it.
  if (tls) t.push_back(attr(P11_CKA_VENDOR_TLS_CERTIFICATE, &yes, 1));
  t.push_back(attr(CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)));
  t.push_back(attr(CKA_VALUE, data.data(), data.size()));
  t.push_back(attr(CKA_ID, cka_id_.data(), cka_id_.size()));
  t.push_back(attr(CKA_PRIVATE, &no, 1));
  t.push_back(attr(CKA_SUBJECT, subject.data(), subject.size()));
  t.push_back(attr(CKA_CERTIFICATE_TYPE, &ct, sizeof(ct)));
  return handler_->create_object(session_, t);
}

uint32_t Pkcs11CertFile::write(const Bytes& data) { return write_with(data, false); }
uint32_t RutokenTLSPkcs11CertFile::write(const Bytes& data) { return write_with(data, true); }

// ---- extensions and the stored key data ----

uint32_t Pkcs11ExtFile::init(uint32_t mode, const PubKey& key) {
  // Only the address is kept, so the key must outlive this file object; write and unlink use it
  // later.
  key_ = &key;
  label_ = key.label;
  if (label_.empty()) {
    object_ = 0;
    return (mode & RDR_OPEN_CREATE) ? kNoSuchParam : kNotFound;
  }
  // The header is prepared only in modes that may write, and write refuses to run without it.
  if (mode & (RDR_OPEN_CREATE | RDR_OPEN_WRITE | RDR_OPEN_P)) key_params_.set(key.permissions, key.key_spec);
  CK_OBJECT_HANDLE h = 0;
  uint32_t st = handler_->find_key_data(session_, label_, &h);
  object_ = st == 0 ? h : 0;
  if (mode & RDR_OPEN_CREATE) return st == kNotFound ? 0 : st;
  return st;
}

uint32_t Pkcs11ExtFile::load() {
  uint32_t st = Pkcs11PublicFile::load();
  if (st != 0) return st;
  // This check makes the header arithmetic of read and get_size valid. A 20-byte value yields 4
  // bytes of contents, a 16-byte one an empty file, and a shorter one is not treated as stored key
  // data.
  if (value_.size() < kHeader) return kNotFound;
  return 0;
}

uint32_t Pkcs11ExtFile::read(Bytes& out) {
  uint32_t st = load();
  if (st == 0) out.assign(value_.begin() + kHeader, value_.end());
  return st;
}

uint32_t Pkcs11ExtFile::get_size(uint64_t& out) {
  uint32_t st = load();
  if (st == 0) out = value_.size() - kHeader;
  return st;
}

uint32_t Pkcs11ExtFile::write(const Bytes& data) {
  if (label_.empty()) return kBadParam;
  if (!key_params_.ready) return kNotFound;
  // The header comes from the key's permissions given at init, not from the value now on the
  // token.
  Bytes v(key_params_.bytes, key_params_.bytes + kHeader);
  v.insert(v.end(), data.begin(), data.end());
  return handler_->write_key_data(session_, *key_, v);
}

// The header stays: the key keeps its use and permissions, and the file reads as empty.
uint32_t Pkcs11ExtFile::unlink() {
  if (object_ == 0) return 0;
  uint32_t st = load();
  if (st != 0) return st;
  return handler_->write_key_data(session_, *key_, Bytes(value_.begin(), value_.begin() + kHeader));
}

}  // namespace p11

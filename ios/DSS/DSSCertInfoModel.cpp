/*
 * Turns a certificate record into keyed-archive properties and back. encodeWithCoder and
 * initWithCoder are mirror images joined only by the key strings: a key changed in one of them
 * alone makes that property read back as its default, and one changed in both loses the value in
 * archives already stored.
 */
#include "ios/DSS/DSSCertInfoModel.h"

void DSSCertInfoModel::encodeWithCoder(foundation::ArchiveCoder& coder) const {
  coder.encodeObject("storage", storage);
  coder.encodeObject("thumbprint", thumbprint);
  coder.encodeInt64("dssCertID", dssCertID);
  coder.encodeObject("dssUserID", dssUserID);
  coder.encodeObject("dssClientUserID", dssClientUserID);
  coder.encodeBool("hasPin", hasPin);
  coder.encodeBool("hasPrivateKey", hasPrivateKey);
  coder.encodeBool("chainBuilding", chainBuilding);
  coder.encodeInt64("keyLocation", keyLocation);
  coder.encodeBool("certFromNFC", certFromNFC);
}

DSSCertInfoModel DSSCertInfoModel::initWithCoder(const foundation::ArchiveDecoder& decoder) {
  DSSCertInfoModel m;
  m.storage = decoder.decodeObject("storage");
  m.thumbprint = decoder.decodeObject("thumbprint");
  m.dssCertID = decoder.decodeInt64("dssCertID");
  m.dssUserID = decoder.decodeObject("dssUserID");
  m.dssClientUserID = decoder.decodeObject("dssClientUserID");
  m.hasPin = decoder.decodeBool("hasPin");
  m.hasPrivateKey = decoder.decodeBool("hasPrivateKey");
  m.chainBuilding = decoder.decodeBool("chainBuilding");
  m.keyLocation = decoder.decodeInt64("keyLocation");
  m.certFromNFC = decoder.decodeBool("certFromNFC");
  return m;
}

const foundation::ArchiveClass& dssCertInfoModelClass() {
  // Built once, on first use. The name is needed on both sides: the store archives under it and
  // asks for the same name when it unarchives.
  static const foundation::ArchiveClass cls{"DSSCertInfoModel", {"DSSCertInfoModel", "NSObject"}};
  return cls;
}

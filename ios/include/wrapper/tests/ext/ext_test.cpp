// Extension kinds by name, parsing of the value texts, and the extension list.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/excep.h"
#include "pki/ext.h"
#include "pki/exts.h"
#include "pki/oid.h"

namespace {

using Strings = std::vector<std::string>;

TEST(OidTest, NameTable) {
  const struct {
    const char* name;
    const char* value;
    const char* shortName;
  } cases[] = {
      {"keyUsage", "2.5.29.15", "keyUsage"},
      {"extendedKeyUsage", "2.5.29.37", "extKeyUsage"},
      // The current identifiers, so that a requested alternative name is not dropped.
      {"subjectAltName", "2.5.29.17", "subjectAltName"},
      {"basicConstraints", "2.5.29.19", "basicConstraints"},
      {"2.5.29.17", "2.5.29.17", "subjectAltName"},
      {"subjectSignTool", "1.2.643.100.111", "1.2.643.100.111"},
      {"1.2.643.100.111", "1.2.643.100.111", "1.2.643.100.111"},
      {"issuerSignTool", "1.2.643.100.112", "issuerSignTool"},
      {"1.2.643.100.112", "1.2.643.100.112", "issuerSignTool"},
      {"certificateTemplate", "1.3.6.1.4.1.311.21.7", "1.3.6.1.4.1.311.21.7"},
      {"identificationKind", "1.2.643.100.114", "identificationKind"},
      {"1.2.643.100.114", "1.2.643.100.114", "identificationKind"},
      {"certificatePolicies", "2.5.29.32", "certificatePolicies"},
      {"2.5.29.32", "2.5.29.32", "certificatePolicies"},
      {"privateKeyUsagePeriod", "2.5.29.16", "privateKeyUsagePeriod"},
      {"2.5.29.16", "2.5.29.16", "privateKeyUsagePeriod"},
      // Not in the table: dotted forms of the first kinds, other capitals, blanks.
      {"2.5.29.15", "", ""},
      {"2.5.29.19", "", ""},
      {"KeyUsage", "", ""},
      {"keyUsage ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    OID oid(c.name);
    EXPECT_EQ(*oid.getValue(), c.value) << c.name;
    EXPECT_EQ(*oid.toString(), c.value) << c.name;
    EXPECT_EQ(*oid.getShortName(), c.shortName) << c.name;
    EXPECT_EQ(*oid.getLongName(), "") << c.name;
    EXPECT_EQ(oid.toNid(), 0) << c.name;
  }
  OID empty;
  EXPECT_EQ(*empty.getValue(), "");
}

struct Parsed {
  bool critical;
  unsigned keyUsage;
  Strings eku;
  std::string text;
  int64_t number;
};

Parsed parse(const char* oidName, const std::string& value) {
  KorvaneHandle<Extension> ext(new Extension(new OID(oidName), new std::string(value)));
  return {ext->getCritical(), ext->getKeyUsage(), ext->getVectExtKeyUsage(), ext->getStrValue(),
          ext->getIntValue()};
}

TEST(ExtensionTest, ParsingTable) {
  const struct {
    const char* oid;
    std::string value;
    Parsed expected;
  } cases[] = {
      {"keyUsage", "critical,digitalSignature,nonRepudiation", {true, 0xC0, {}, "", 0}},
      {"keyUsage", "digitalSignature, keyCertSign", {true, 0x80, {}, "", 0}},  // tokens are not trimmed
      {"keyUsage", "keyCertSig", {true, 0, {}, "", 0}},
      {"keyUsage", "decipherOnly", {true, 0x8000, {}, "", 0}},
      {"keyUsage", "", {true, 0, {}, "", 0}},
      {"keyUsage", ",,cRLSign,,encipherOnly,DigitalSignature,", {true, 0x03, {}, "", 0}},
      {"keyUsage",
       "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign,cRLSign,"
       "encipherOnly,decipherOnly",
       {true, 0x80FF, {}, "", 0}},
      {"extendedKeyUsage", ",1.3.6.1.5.5.7.3.2,,1.3.6.1.5.5.7.3.4,",
       {false, 0, {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}, "", 0}},
      {"extendedKeyUsage", " 1.2.3 ,x", {false, 0, {" 1.2.3 ", "x"}, "", 0}},
      {"extendedKeyUsage", "", {false, 0, {}, "", 0}},
      {"subjectSignTool", "Tool, v2", {false, 0, {}, "Tool, v2", 0}},
      {"issuerSignTool", "a,b,c,d", {false, 0, {}, "a,b,c,d", 0}},
      {"certificatePolicies", "1.2.643.100.113.1", {false, 0, {}, "1.2.643.100.113.1", 0}},
      {"certificateTemplate", "User", {false, 0, {}, "User", 0}},
      {"subjectAltName", "email:a@b", {false, 0, {}, "email:a@b", 0}},
      {"2.5.29.17", "dns:x", {false, 0, {}, "dns:x", 0}},
      {"identificationKind", "3600", {false, 0, {}, "", 3600}},
      {"identificationKind", "12abc", {false, 0, {}, "", 12}},
      {"identificationKind", "abc", {false, 0, {}, "", 0}},
      {"1.2.643.100.114", "  -7", {false, 0, {}, "", -7}},
      {"privateKeyUsagePeriod", "31536000", {false, 0, {}, "", 31536000}},
      // Kinds the extension does not know keep every start value.
      {"basicConstraints", "CA:TRUE", {false, 0, {}, "", 0}},
      {"unknownName", "digitalSignature", {false, 0, {}, "", 0}},
      // The value counts up to its first NUL.
      {"subjectSignTool", std::string("before\0after", 12), {false, 0, {}, "before", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.oid) + " [" + c.value + "]");
    const Parsed p = parse(c.oid, c.value);
    EXPECT_EQ(p.critical, c.expected.critical);
    EXPECT_EQ(p.keyUsage, c.expected.keyUsage);
    EXPECT_EQ(p.eku, c.expected.eku);
    EXPECT_EQ(p.text, c.expected.text);
    EXPECT_EQ(p.number, c.expected.number);
  }
}

TEST(ExtensionTest, IdentifierChangesKeepTheParsedFields) {
  KorvaneHandle<Extension> ext(new Extension(new OID("keyUsage"), new std::string("keyAgreement")));
  ext->setTypeId(new OID("certificatePolicies"));
  EXPECT_EQ(*ext->getOID().getValue(), "2.5.29.32");
  EXPECT_EQ(*ext->getTypeId()->getShortName(), "certificatePolicies");
  EXPECT_EQ(ext->getKeyUsage(), 0x08u);
  EXPECT_TRUE(ext->getCritical());
  ext->setCritical(false);
  EXPECT_FALSE(ext->getCritical());
  // getTypeId gives a copy: changing it leaves the extension alone.
  KorvaneHandle<OID> copy = ext->getTypeId();
  *copy = OID("keyUsage");
  EXPECT_EQ(*ext->getOID().getValue(), "2.5.29.32");

  Extension blank;
  EXPECT_EQ(*blank.getOID().getValue(), "");
  EXPECT_FALSE(blank.getCritical());
  EXPECT_EQ(blank.getIntValue(), 0);
}

TEST(ExtensionTest, EmptyHandlesAreRefusedAsNullPointers) {
  EXPECT_THROW(Extension(KorvaneHandle<OID>(), new std::string("x")), std::logic_error);
  EXPECT_THROW(Extension(new OID("keyUsage"), KorvaneHandle<std::string>()), std::logic_error);
}

TEST(ExtensionCollectionTest, OrderAndBounds) {
  KorvaneHandle<ExtensionCollection> list(new ExtensionCollection());
  EXPECT_EQ(list->length(), 0);
  EXPECT_THROW(list->items(0), std::out_of_range);
  list->pop();
  KorvaneHandle<Extension> a(new Extension(new OID("keyUsage"), new std::string("cRLSign")));
  KorvaneHandle<Extension> b(new Extension(new OID("extendedKeyUsage"), new std::string("1.2")));
  KorvaneHandle<Extension> c(new Extension(new OID("identificationKind"), new std::string("1")));
  list->push(a);
  list->push(b);
  list->push(c);
  EXPECT_THROW(list->items(-1), std::out_of_range);
  EXPECT_THROW(list->items(3), std::out_of_range);
  list->removeAt(-1);
  list->removeAt(3);
  list->removeAt(1);
  ASSERT_EQ(list->length(), 2);
  EXPECT_EQ(list->items(0)->getKeyUsage(), 0x02u);
  EXPECT_EQ(list->items(1)->getIntValue(), 1);
  list->pop();
  EXPECT_EQ(list->length(), 1);
  EXPECT_EQ(c.useCount(), 1);
  list = KorvaneHandle<ExtensionCollection>();
  EXPECT_EQ(a.useCount(), 1);
}

}  // namespace

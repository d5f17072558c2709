/*
 * sdksettings: a C program on the client library alone (its header and
 * libkelvaron_sdk) that changes one or more settings of every settings
 * family through the service's local API and reads each family back:
 * privacy, connection settings, server settings, directory, adapters,
 * local proxy, firewall and streaming lists, the traffic rules of ports,
 * and the captive-portal login mode of the first adapter (on, then off);
 * the directory domain is reset and set back. With --exit it then asks the
 * service to quit.
 * Prints one line per call, "step: JSON" (or "step: error JSON"), and
 * exits 0 when every call succeeded, 1 otherwise, 2 on bad arguments.
 *
 * With --read it only reads every family, as a later run sees what an
 * earlier one set.
 *
 *   sdksettings [--ip 127.0.0.1] [--port 9330] [--read] [--exit]
 */
/* inet_pton under strict C11 */
#define _POSIX_C_SOURCE 200112L

#include <kelvaron/kelvaron_sdk.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "printresult.h"

/* Only ever raised, never cleared: a failed call doesn't stop the later ones, but it does decide
   the exit code. */
static int failed = 0;

static void usage(FILE* out) {
  fputs(
      "usage: sdksettings [--ip ADDRESS] [--port PORT] [--read] [--exit]\n"
      "Sets values of every settings family through the kelvaron service's local\n"
      "API, reads each family back and prints every result as JSON (--read: only\n"
      "reads); --exit then asks the service to quit.\n",
      out);
}

/* Takes over the JSON text, which print_result releases. With NULL for it, a successful call
   prints "?" in its place. */
static void report(const char* step, KelvaronSDK_Result head, char* json) { failed |= print_result(step, head, json); }

/* One call and its record's writer. */
#define STEP(step, type, writer, call)   \
  do {                                   \
    type r_ = (call);                    \
    report(step, r_.result, writer(r_)); \
  } while (0)

/* Sets two values, then reads the family back so the output shows what the service holds. The
   other setting functions follow the same pattern, except where noted. */
static void privacy(KelvaronSDK_Handle sdk) {
  /* Addresses in this program's settings come from the blocks reserved for documentation, so they
     name no real host. */
  const char dns[2][100] = {"198.51.100.53", "203.0.113.53"};
  STEP("dns", KelvaronSDK_PrivacySettingsResult, KelvaronSDK_privacySettingsResultToJson,
       KelvaronSDK_setDNSServers(sdk, 2, dns, NULL, NULL));
  STEP("ipleak", KelvaronSDK_PrivacySettingsResult, KelvaronSDK_privacySettingsResultToJson,
       KelvaronSDK_setIPLeakProtection(sdk, false, NULL, NULL));
  STEP("privacy", KelvaronSDK_PrivacySettingsResult, KelvaronSDK_privacySettingsResultToJson,
       KelvaronSDK_getPrivacySettings(sdk, NULL, NULL));
}

static void connection(KelvaronSDK_Handle sdk) {
  /* The count of 1 passed with this pair below also covers the destination array, so the two must
     keep the same number of entries. */
  const KelvaronSDK_ProtocolPortPair port = {0, 8080, 0};
  const char destination[1][46] = {"198.51.100.10"};
  KelvaronSDK_Subnet subnet;
  /* Clears the whole record first, so any field not set below goes to the library as zero and not
     as stack garbage. */
  memset(&subnet, 0, sizeof(subnet));
  strcpy(subnet.address, "203.0.113.0");
  subnet.prefixLength = 24;
  STEP("tcpcca", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_setTcpCca(sdk, KelvaronSDK_TcpCca_bbr, NULL, NULL));
  STEP("mode", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_setMode(sdk, KelvaronSDK_BondingMode_redundant, NULL, NULL));
  STEP("fixeddelay", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_setFixedDelay(sdk, 25, NULL, NULL));
  STEP("targets", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_setTargetNumberOfConnections(sdk, 3, 4, NULL, NULL));
  STEP("forward", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_setForwardPortsWithDestination(sdk, 1, &port, destination, NULL, NULL));
  STEP("subnets", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_setDownstreamSubnets(sdk, 1, &subnet, NULL, NULL));
  STEP("settings", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_getSettings(sdk, NULL, NULL));
}

static void servers(KelvaronSDK_Handle sdk) {
  STEP("connectmethod", KelvaronSDK_ServerSettingsResult, KelvaronSDK_serverSettingsResultToJson,
       KelvaronSDK_setConnectMethodServer(sdk, "us", "new_york", 1, NULL, NULL));
  STEP("serversettings", KelvaronSDK_ServerSettingsResult, KelvaronSDK_serverSettingsResultToJson,
       KelvaronSDK_getServerSettings(sdk, NULL, NULL));
  /* Not a STEP, because that macro's record ends with its block and the domain is needed again
     below. */
  KelvaronSDK_DirectorySettingsResult chosen = KelvaronSDK_getDirectorySettings(sdk, NULL, NULL);
  report("directorysettings", chosen.result, KelvaronSDK_directorySettingsResultToJson(chosen));
  /* Without a domain that was read successfully there would be nothing to set back, so the reset
     is skipped as well. */
  if (!chosen.result.error) {
    /* Back to the service's own directory, then to the lab's again. */
    STEP("directoryreset", KelvaronSDK_DirectorySettingsResult, KelvaronSDK_directorySettingsResultToJson,
         KelvaronSDK_resetDirectoryDomain(sdk, NULL, NULL));
    /* The domain comes from the record read before the reset, which the reset call doesn't touch.
       If the reset fails, this call is still made. */
    STEP("directoryback", KelvaronSDK_DirectorySettingsResult, KelvaronSDK_directorySettingsResultToJson,
         KelvaronSDK_setDirectoryDomain(sdk, chosen.domain, NULL, NULL));
  }
  /* The directory record is large: keep it off the stack. */
  KelvaronSDK_DirectoryResult* directory = malloc(sizeof(*directory));
  /* An allocation failure makes the run fail without printing a step line. */
  if (!directory) {
    failed = 1;
    return;
  }
  *directory = KelvaronSDK_getDirectory(sdk, NULL, NULL);
  report("directory", directory->result, KelvaronSDK_directoryResultToJson(*directory));
  free(directory);
}

/* One heap record takes the result of each adapter call in turn. Every call overwrites the
   previous result, so each must be reported before the next is made. */
static void adapters(KelvaronSDK_Handle sdk) {
  KelvaronSDK_AdaptersResult* list = malloc(sizeof(*list));
  if (!list) {
    failed = 1;
    return;
  }
  *list = KelvaronSDK_getAdapters(sdk, NULL, NULL);
  /* The whole list is printed only once, after the changes; here a success prints just "adapters:
     ?". */
  report("adapters", list->result, NULL);
  if (!list->result.error && list->adapterCount > 0) {
    char id[100];
    /* The ID is copied out because the calls below overwrite the list it comes from. */
    strcpy(id, list->adapters[0].adapterID);
    printf("adapter: %s\n", id);
    *list = KelvaronSDK_setConnectionPriorities(sdk, id, KelvaronSDK_ConnectionPriority_backup, NULL, NULL);
    report("priority", list->result, NULL);
    *list = KelvaronSDK_setConnectionRateLimit(sdk, id, 0, 0, NULL, NULL);
    report("ratelimit", list->result, NULL);
    *list = KelvaronSDK_setAdapterMonthlyDataLimit(sdk, id, 1000000000, 5, NULL, NULL);
    report("monthlylimit", list->result, NULL);
    *list = KelvaronSDK_getAdapters(sdk, NULL, NULL);
    /* This final read shows the combined effect of the three changes above. */
    report("adaptersafter", list->result, KelvaronSDK_adaptersResultToJson(*list));
    /* Turned on for the chosen adapter and then off with no adapter named, so that the run doesn't
       leave the login mode on. */
    STEP("captivelogin", KelvaronSDK_CaptivePortalLoginResult, KelvaronSDK_captivePortalLoginResultToJson,
         KelvaronSDK_setCaptivePortalLoginMode(sdk, true, id, NULL, NULL));
    STEP("captiveloginoff", KelvaronSDK_CaptivePortalLoginResult, KelvaronSDK_captivePortalLoginResultToJson,
         KelvaronSDK_setCaptivePortalLoginMode(sdk, false, NULL, NULL, NULL));
  } else if (!list->result.error) {
    /* The adapter calls can't be tried without an adapter, so an empty list fails the run although
       the request itself succeeded. */
    puts("adapters: none");
    failed = 1;
  }
  free(list);
}

/* Goes through three families in the same way: domains, ports, IPv4 and IPv6 are set, then the
   family is read back. The firewall also gets its mode before it is read. */
static void lists(KelvaronSDK_Handle sdk) {
  const char proxied[1][50] = {"proxied.example"};
  const char blocked[1][50] = {"ads.example"};
  const char streamed[1][50] = {"video.example"};
  const KelvaronSDK_ProtocolPortPair tcp8443 = {0, 8443, 0};
  const KelvaronSDK_ProtocolPortPair smtp = {0, 25, 0};
  const KelvaronSDK_ProtocolPortPair stun = {1, 3478, 3479};
  /* Slot 0 is for the local proxy, 1 for the firewall and 2 for streaming. Each family has its own
     addresses, domain and ports, so a value that turns up in the wrong list stands out in the
     output. */
  struct in_addr v4[3];
  struct in6_addr v6[3];
  /* The results aren't checked because the texts are fixed, valid addresses. An edited text that
     doesn't parse would leave its slot uninitialised. */
  inet_pton(AF_INET, "198.51.100.20", &v4[0]);
  inet_pton(AF_INET, "198.51.100.21", &v4[1]);
  inet_pton(AF_INET, "198.51.100.22", &v4[2]);
  inet_pton(AF_INET6, "2001:db8::20", &v6[0]);
  inet_pton(AF_INET6, "2001:db8::21", &v6[1]);
  inet_pton(AF_INET6, "2001:db8::22", &v6[2]);
  STEP("localproxydomains", KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_localProxySettingsResultToJson,
       KelvaronSDK_setLocalProxyDomains(sdk, 1, proxied, NULL, NULL));
  STEP("localproxyports", KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_localProxySettingsResultToJson,
       KelvaronSDK_setLocalProxyPorts(sdk, 1, &tcp8443, NULL, NULL));
  /* Passes a pointer to one slot with a count of 1. A larger count would run on into the addresses
     of the other families. */
  STEP("localproxyipv4", KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_localProxySettingsResultToJson,
       KelvaronSDK_setLocalProxyIPv4(sdk, 1, &v4[0], NULL, NULL));
  STEP("localproxyipv6", KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_localProxySettingsResultToJson,
       KelvaronSDK_setLocalProxyIPv6(sdk, 1, &v6[0], NULL, NULL));
  STEP("localproxy", KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_localProxySettingsResultToJson,
       KelvaronSDK_getLocalProxySettings(sdk, NULL, NULL));
  STEP("firewalldomains", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_setFirewallDomains(sdk, 1, blocked, NULL, NULL));
  STEP("firewallports", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_setFirewallPorts(sdk, 1, &smtp, NULL, NULL));
  STEP("firewallipv4", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_setFirewallIPv4(sdk, 1, &v4[1], NULL, NULL));
  STEP("firewallipv6", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_setFirewallIPv6(sdk, 1, &v6[1], NULL, NULL));
  /* The mode is set after the lists, so the firewall's read-back below shows both together. */
  STEP("firewallmode", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_setFirewallMode(sdk, KelvaronSDK_FirewallMode_denylist, NULL, NULL));
  STEP("firewall", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_getFirewallSettings(sdk, NULL, NULL));
  STEP("streamingdomains", KelvaronSDK_StreamingSettingsResult, KelvaronSDK_streamingSettingsResultToJson,
       KelvaronSDK_setStreamingDomains(sdk, 1, streamed, NULL, NULL));
  STEP("streamingports", KelvaronSDK_StreamingSettingsResult, KelvaronSDK_streamingSettingsResultToJson,
       KelvaronSDK_setStreamingPorts(sdk, 1, &stun, NULL, NULL));
  STEP("streamingipv4", KelvaronSDK_StreamingSettingsResult, KelvaronSDK_streamingSettingsResultToJson,
       KelvaronSDK_setStreamingIPv4(sdk, 1, &v4[2], NULL, NULL));
  STEP("streamingipv6", KelvaronSDK_StreamingSettingsResult, KelvaronSDK_streamingSettingsResultToJson,
       KelvaronSDK_setStreamingIPv6(sdk, 1, &v6[2], NULL, NULL));
  STEP("streaming", KelvaronSDK_StreamingSettingsResult, KelvaronSDK_streamingSettingsResultToJson,
       KelvaronSDK_getStreamingSettings(sdk, NULL, NULL));
}

/* A rules call's record owns its text: printed, then freed. */
static void rules_step(const char* step, KelvaronSDK_TrafficRulesResult r) {
  /* The JSON must be made before the text is freed, since the writer is given the record that
     still points to it. */
  report(step, r.result, KelvaronSDK_trafficRulesResultToJson(r));
  KelvaronSDK_freeString(r.trafficRules);
}

/* There is no separate read-back here: each call returns a rules record, which is printed
   directly. A run with --read fetches the rules with their own call. */
static void rules(KelvaronSDK_Handle sdk) {
  const KelvaronSDK_ProtocolPortPair game = {1, 27015, 27030};
  const KelvaronSDK_ProtocolPortPair mail = {0, 587, 0};
  rules_step("fixeddelayports", KelvaronSDK_setFixedDelayPorts(sdk, 1, &game, 1, NULL, NULL));
  rules_step("residentialproxyports", KelvaronSDK_setResidentialProxyPorts(sdk, 1, &mail, 1, NULL, NULL));
}

/* The step names match the read-back steps of a setting run, such as "privacy" and
   "adaptersafter", so the lines of two runs can be compared. The traffic rules use a name of their
   own, "trafficrules". */
static void read_all(KelvaronSDK_Handle sdk) {
  STEP("privacy", KelvaronSDK_PrivacySettingsResult, KelvaronSDK_privacySettingsResultToJson,
       KelvaronSDK_getPrivacySettings(sdk, NULL, NULL));
  STEP("settings", KelvaronSDK_SettingsResult, KelvaronSDK_settingsResultToJson,
       KelvaronSDK_getSettings(sdk, NULL, NULL));
  STEP("serversettings", KelvaronSDK_ServerSettingsResult, KelvaronSDK_serverSettingsResultToJson,
       KelvaronSDK_getServerSettings(sdk, NULL, NULL));
  KelvaronSDK_AdaptersResult* list = malloc(sizeof(*list));
  if (list) {
    *list = KelvaronSDK_getAdapters(sdk, NULL, NULL);
    report("adaptersafter", list->result, KelvaronSDK_adaptersResultToJson(*list));
    free(list);
  } else {
    /* Only the adapters are skipped when memory runs out; the families below are still read. */
    failed = 1;
  }
  STEP("localproxy", KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_localProxySettingsResultToJson,
       KelvaronSDK_getLocalProxySettings(sdk, NULL, NULL));
  STEP("firewall", KelvaronSDK_FirewallSettingsResult, KelvaronSDK_firewallSettingsResultToJson,
       KelvaronSDK_getFirewallSettings(sdk, NULL, NULL));
  STEP("streaming", KelvaronSDK_StreamingSettingsResult, KelvaronSDK_streamingSettingsResultToJson,
       KelvaronSDK_getStreamingSettings(sdk, NULL, NULL));
  rules_step("trafficrules", KelvaronSDK_getTrafficRules(sdk, NULL, NULL));
}

int main(int argc, char** argv) {
  KelvaronSDK_Options options;
  int exit_after = 0;
  int read_only = 0;
  /* Defaults are filled in before the application name and the arguments change them. */
  KelvaronSDK_initOptions(&options);
  strcpy(options.appName, "sdksettings");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--help")) {
      usage(stdout);
      return 0;
    } else if (!strcmp(a, "--exit")) {
      exit_after = 1;
    } else if (!strcmp(a, "--read")) {
      read_only = 1;
    } else if (!strcmp(a, "--ip") && v && strlen(v) < sizeof(options.ip)) {
      strcpy(options.ip, v);
      /* Steps over the value; the flags without one leave the index to the loop. */
      ++i;
    } else if (!strcmp(a, "--port") && v) {
      options.port = (uint16_t)atoi(v);
      ++i;
    } else {
      usage(stderr);
      return 2;
    }
  }

  KelvaronSDK_Handle sdk = KelvaronSDK_create(options);
  if (!sdk) {
    fputs("sdksettings: the library could not start\n", stderr);
    return 1;
  }
  if (read_only) {
    read_all(sdk);
  } else {
    privacy(sdk);
    connection(sdk);
    /* The order matters for the directory: its domain is reset, set back and read here, before the
       adapters and lists are changed. */
    servers(sdk);
    adapters(sdk);
    lists(sdk);
    rules(sdk);
  }
  /* Comes after all other calls, since they need the service running. It is sent even if some of
     them failed, and also after --read. */
  if (exit_after) {
    /* This call returns a bare result head with no record to turn into JSON, so its line is
       printed here and not through report. "sent" says that the request succeeded, not that the
       service has already stopped. */
    KelvaronSDK_Result head = KelvaronSDK_daemonExit(sdk);
    printf("exit: %s\n", head.error ? "error" : "sent");
    failed |= head.error;
  }
  KelvaronSDK_destroy(sdk);
  return failed;
}

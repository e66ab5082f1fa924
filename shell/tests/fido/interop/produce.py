#!/usr/bin/python3
"""Registers and signs in with python3-fido2 against a software key, with a
PIN, and prints both results as the browser's JSON form of the credentials."""

import argparse
import base64
import json
import sys

from fido2.client import Fido2Client
from fido2.ctap2 import ClientPin, PinProtocolV1, PinProtocolV2
from fido2.webauthn import (PublicKeyCredentialCreationOptions, PublicKeyCredentialDescriptor,
                            PublicKeyCredentialParameters, PublicKeyCredentialRequestOptions,
                            PublicKeyCredentialRpEntity, PublicKeyCredentialUserEntity)

from socket_hid import open_device

PROTOCOLS = {1: PinProtocolV1, 2: PinProtocolV2}


def b64url(data):
    return base64.urlsafe_b64encode(bytes(data)).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--rp-id", required=True)
    parser.add_argument("--user-id", required=True, help="base64url")
    parser.add_argument("--pin", required=True)
    parser.add_argument("--protocol", type=int, choices=sorted(PROTOCOLS), required=True)
    parser.add_argument("--registration-challenge", required=True, help="base64url")
    parser.add_argument("--authentication-challenge", required=True, help="base64url")
    arguments = parser.parse_args()

    device = open_device(arguments.socket)
    # The shell's origin app://localhost is no web origin; the rp id check is the server's.
    client = Fido2Client(device, arguments.origin, verify=lambda rp_id, origin: True)
    client.client_pin = ClientPin(client.ctap2, PROTOCOLS[arguments.protocol]())
    if not client.info.options.get("clientPin"):
        client.client_pin.set_pin(arguments.pin)
        client.info = client.ctap2.get_info()

    created = client.make_credential(PublicKeyCredentialCreationOptions(
        PublicKeyCredentialRpEntity(arguments.rp_id, "Tavro Finance"),
        PublicKeyCredentialUserEntity(unb64url(arguments.user_id), "controller", display_name="Controller"),
        unb64url(arguments.registration_challenge),
        [PublicKeyCredentialParameters("public-key", -7)],
        authenticator_selection={"requireResidentKey": True,
                                 "userVerification": "required"},
    ), pin=arguments.pin)
    credential_id = created.attestation_object.auth_data.credential_data.credential_id

    selection = client.get_assertion(PublicKeyCredentialRequestOptions(
        unb64url(arguments.authentication_challenge), rp_id=arguments.rp_id,
        allow_credentials=[PublicKeyCredentialDescriptor("public-key", credential_id)],
        user_verification="required",
    ), pin=arguments.pin)
    asserted = selection.get_response(0)
    device.close()

    json.dump({
        "registration": {"id": b64url(credential_id), "rawId": b64url(credential_id), "type": "public-key",
                         "response": {"clientDataJSON": b64url(created.client_data),
                                      "attestationObject": b64url(created.attestation_object.with_string_keys()),
                                      "transports": ["usb"]}},
        "authentication": {"id": b64url(asserted.credential_id), "rawId": b64url(asserted.credential_id),
                           "type": "public-key",
                           "response": {"clientDataJSON": b64url(asserted.client_data),
                                        "authenticatorData": b64url(asserted.authenticator_data),
                                        "signature": b64url(asserted.signature),
                                        "userHandle": b64url(asserted.user_handle or b"")}},
    }, sys.stdout)


if __name__ == "__main__":
    main()

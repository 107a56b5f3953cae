#!/usr/bin/python3
"""Noise_NNpsk0_25519_AESGCM_SHA256 as dissononce, an independent implementation, runs it.

Usage: noise_reference.py PSK PROLOGUE INITIATOR_E RESPONDER_E [FROM:AD:PLAINTEXT ...]
Every value is hex (an empty one is empty), the ephemerals are the two secret keys, and FROM is i
(initiator) or r (responder). Prints "message1 HEX", "message2 HEX", "hash HEX", then one
"transport HEX" a transport message, sealed in the order given.
"""
import sys

from dissononce.cipher.aesgcm import AESGCMCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def end(secret):
    dh = NoGenDH(X25519DH(), PrivateKey(secret))
    return HandshakeState(SymmetricState(CipherState(AESGCMCipher()), SHA256Hash()), dh)


def main(args):
    psk, prologue, initiator_e, responder_e = (bytes.fromhex(a) for a in args[:4])
    pattern = PSKPatternModifier(0).modify(NNHandshakePattern())
    initiator, responder = end(initiator_e), end(responder_e)
    initiator.initialize(pattern, True, prologue, psks=[psk])
    responder.initialize(pattern, False, prologue, psks=[psk])

    message1 = bytearray()
    initiator.write_message(b"", message1)
    responder.read_message(bytes(message1), bytearray())
    message2 = bytearray()
    responder_send, responder_receive = responder.write_message(b"", message2)
    initiator_send, initiator_receive = initiator.read_message(bytes(message2), bytearray())
    # Split gives the initiator's sending cipher first on both ends.
    responder_send, responder_receive = responder_receive, responder_send

    print("message1", message1.hex())
    print("message2", message2.hex())
    print("hash", initiator.symmetricstate.get_handshake_hash().hex())
    for message in args[4:]:
        sender, ad, plaintext = message.split(":")
        send, receive = ((initiator_send, responder_receive) if sender == "i"
                         else (responder_send, initiator_receive))
        sealed = send.encrypt_with_ad(bytes.fromhex(ad), bytes.fromhex(plaintext))
        assert receive.decrypt_with_ad(bytes.fromhex(ad), sealed) == bytes.fromhex(plaintext)
        print("transport", sealed.hex())


if __name__ == "__main__":
    main(sys.argv[1:])

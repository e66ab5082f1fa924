// Web Authentication for the app page: PublicKeyCredential and
// navigator.credentials.create/get, carried out by the shell's own platform
// authenticator. Runs at document start in the page's world, in the top
// frame only, and does nothing outside the app origin. Requests go as JSON text in DOM events to the
// relay in the shell's script world, which alone can reach the shell.
(function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;

  const requestEvent = 'tavro-passkey:request';
  const replyEvent = 'tavro-passkey:reply';
  const pending = new Map();
  let nextId = 1;

  function illegalConstructor() {
    throw new TypeError('Illegal constructor');
  }

  // Interface objects, so that feature tests and instanceof checks work.
  function PublicKeyCredential() { illegalConstructor(); }
  function AuthenticatorResponse() { illegalConstructor(); }
  function AuthenticatorAttestationResponse() { illegalConstructor(); }
  function AuthenticatorAssertionResponse() { illegalConstructor(); }
  Object.setPrototypeOf(AuthenticatorAttestationResponse.prototype, AuthenticatorResponse.prototype);
  Object.setPrototypeOf(AuthenticatorAssertionResponse.prototype, AuthenticatorResponse.prototype);

  function defineMethods(target, methods) {
    for (const name of Object.keys(methods)) {
      Object.defineProperty(target, name, { value: methods[name], writable: true, configurable: true, enumerable: false });
    }
  }

  defineMethods(PublicKeyCredential, {
    isUserVerifyingPlatformAuthenticatorAvailable() { return Promise.resolve(true); },
    isConditionalMediationAvailable() { return Promise.resolve(false); },
  });

  // Byte helpers. Everything crosses to the shell as base64url text.
  function bytesOf(source, name) {
    if (source instanceof ArrayBuffer) return new Uint8Array(source);
    if (ArrayBuffer.isView(source)) return new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
    throw new TypeError(name + ' is not a BufferSource');
  }

  function toBase64Url(bytes) {
    let text = '';
    for (let index = 0; index < bytes.length; index += 1) text += String.fromCharCode(bytes[index]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function fromBase64Url(text) {
    const base64 = text.replace(/-/g, '+').replace(/_/g, '/');
    const binary = atob(base64 + '='.repeat((4 - (base64.length % 4)) % 4));
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    return bytes.buffer;
  }

  function copyOf(buffer) {
    return buffer.slice(0);
  }

  // Dictionary members as the page's binding would convert them: required
  // members must be present, texts are converted to strings.
  function dictionary(value, name) {
    if (value === undefined || value === null) return {};
    if (typeof value !== 'object' && typeof value !== 'function') throw new TypeError(name + ' is not a dictionary');
    return value;
  }

  function required(object, member, owner) {
    const value = object[member];
    if (value === undefined) throw new TypeError("Required member '" + member + "' of " + owner + ' is missing');
    return value;
  }

  function text(value) {
    return String(value);
  }

  function optionalText(value) {
    return value === undefined ? undefined : String(value);
  }

  function sequence(value, name) {
    if (value === undefined) return undefined;
    if (value === null || typeof value !== 'object' || typeof value[Symbol.iterator] !== 'function') {
      throw new TypeError(name + ' is not a sequence');
    }
    return Array.from(value);
  }

  function descriptors(list, name) {
    const entries = sequence(list, name);
    if (entries === undefined) return undefined;
    return entries.map(function (entry) {
      const descriptor = dictionary(entry, name + ' entry');
      return {
        type: text(required(descriptor, 'type', 'PublicKeyCredentialDescriptor')),
        id: toBase64Url(bytesOf(required(descriptor, 'id', 'PublicKeyCredentialDescriptor'), 'PublicKeyCredentialDescriptor.id')),
        transports: (sequence(descriptor.transports, 'transports') || []).map(text),
      };
    });
  }

  function timeoutOf(value) {
    if (value === undefined) return undefined;
    const number = Number(value);
    if (!Number.isFinite(number)) throw new TypeError('timeout is not a finite number');
    return Math.max(0, Math.trunc(number));
  }

  function creationOptions(publicKey) {
    const options = dictionary(publicKey, 'publicKey');
    const rp = dictionary(required(options, 'rp', 'PublicKeyCredentialCreationOptions'), 'rp');
    const user = dictionary(required(options, 'user', 'PublicKeyCredentialCreationOptions'), 'user');
    const challenge = required(options, 'challenge', 'PublicKeyCredentialCreationOptions');
    const parameters = sequence(required(options, 'pubKeyCredParams', 'PublicKeyCredentialCreationOptions'), 'pubKeyCredParams');
    const message = {
      rp: { name: text(required(rp, 'name', 'PublicKeyCredentialRpEntity')) },
      user: {
        id: toBase64Url(bytesOf(required(user, 'id', 'PublicKeyCredentialUserEntity'), 'user.id')),
        name: text(required(user, 'name', 'PublicKeyCredentialUserEntity')),
        displayName: text(required(user, 'displayName', 'PublicKeyCredentialUserEntity')),
      },
      challenge: toBase64Url(bytesOf(challenge, 'challenge')),
      pubKeyCredParams: parameters.map(function (entry) {
        const parameter = dictionary(entry, 'pubKeyCredParams entry');
        const alg = Number(required(parameter, 'alg', 'PublicKeyCredentialParameters'));
        if (!Number.isInteger(alg)) throw new TypeError('PublicKeyCredentialParameters.alg is not an integer');
        return { type: text(required(parameter, 'type', 'PublicKeyCredentialParameters')), alg: alg };
      }),
    };
    if (rp.id !== undefined) message.rp.id = text(rp.id);
    const timeout = timeoutOf(options.timeout);
    if (timeout !== undefined) message.timeout = timeout;
    const exclude = descriptors(options.excludeCredentials, 'excludeCredentials');
    if (exclude !== undefined) message.excludeCredentials = exclude;
    if (options.attestation !== undefined) message.attestation = text(options.attestation);
    if (options.authenticatorSelection !== undefined) {
      const selection = dictionary(options.authenticatorSelection, 'authenticatorSelection');
      message.authenticatorSelection = {
        authenticatorAttachment: optionalText(selection.authenticatorAttachment),
        residentKey: optionalText(selection.residentKey),
        requireResidentKey: Boolean(selection.requireResidentKey),
        userVerification: optionalText(selection.userVerification),
      };
    }
    const extensions = dictionary(options.extensions, 'extensions');
    if (extensions.credProps === true) message.credProps = true;
    return message;
  }

  function requestOptions(publicKey) {
    const options = dictionary(publicKey, 'publicKey');
    const message = {
      challenge: toBase64Url(bytesOf(required(options, 'challenge', 'PublicKeyCredentialRequestOptions'), 'challenge')),
    };
    const timeout = timeoutOf(options.timeout);
    if (timeout !== undefined) message.timeout = timeout;
    if (options.rpId !== undefined) message.rpId = text(options.rpId);
    const allow = descriptors(options.allowCredentials, 'allowCredentials');
    if (allow !== undefined) message.allowCredentials = allow;
    if (options.userVerification !== undefined) message.userVerification = text(options.userVerification);
    return message;
  }

  function failure(reply) {
    const name = typeof reply.name === 'string' ? reply.name : 'UnknownError';
    const message = typeof reply.message === 'string' ? reply.message : 'The passkey request failed.';
    if (name === 'TypeError') return new TypeError(message);
    return new DOMException(message, name);
  }

  function credentialBase(reply) {
    const credential = Object.create(PublicKeyCredential.prototype);
    const rawId = fromBase64Url(reply.id);
    const extensionResults = reply.credProps ? { credProps: { rk: reply.credProps.rk === true } } : {};
    Object.defineProperties(credential, {
      id: { value: reply.id, enumerable: true },
      rawId: { get: function () { return rawId; }, enumerable: true },
      type: { value: 'public-key', enumerable: true },
      authenticatorAttachment: { value: reply.attachment === 'cross-platform' ? 'cross-platform' : 'platform', enumerable: true },
    });
    defineMethods(credential, {
      getClientExtensionResults() { return JSON.parse(JSON.stringify(extensionResults)); },
    });
    return credential;
  }

  function registrationCredential(reply) {
    const credential = credentialBase(reply);
    const response = Object.create(AuthenticatorAttestationResponse.prototype);
    const clientDataJSON = fromBase64Url(reply.clientDataJSON);
    const attestationObject = fromBase64Url(reply.attestationObject);
    const authenticatorData = fromBase64Url(reply.authenticatorData);
    const publicKey = fromBase64Url(reply.publicKey);
    const transports = Array.isArray(reply.transports) ? reply.transports.slice() : [];
    const algorithm = reply.publicKeyAlgorithm;
    Object.defineProperties(response, {
      clientDataJSON: { get: function () { return clientDataJSON; }, enumerable: true },
      attestationObject: { get: function () { return attestationObject; }, enumerable: true },
    });
    defineMethods(response, {
      getTransports() { return transports.slice(); },
      getPublicKeyAlgorithm() { return algorithm; },
      getPublicKey() { return copyOf(publicKey); },
      getAuthenticatorData() { return copyOf(authenticatorData); },
    });
    Object.defineProperty(credential, 'response', { value: response, enumerable: true });
    return credential;
  }

  function assertionCredential(reply) {
    const credential = credentialBase(reply);
    const response = Object.create(AuthenticatorAssertionResponse.prototype);
    const clientDataJSON = fromBase64Url(reply.clientDataJSON);
    const authenticatorData = fromBase64Url(reply.authenticatorData);
    const signature = fromBase64Url(reply.signature);
    const userHandle = typeof reply.userHandle === 'string' ? fromBase64Url(reply.userHandle) : null;
    Object.defineProperties(response, {
      clientDataJSON: { get: function () { return clientDataJSON; }, enumerable: true },
      authenticatorData: { get: function () { return authenticatorData; }, enumerable: true },
      signature: { get: function () { return signature; }, enumerable: true },
      userHandle: { get: function () { return userHandle; }, enumerable: true },
    });
    Object.defineProperty(credential, 'response', { value: response, enumerable: true });
    return credential;
  }

  function send(message) {
    document.dispatchEvent(new CustomEvent(requestEvent, { detail: JSON.stringify(message) }));
  }

  document.addEventListener(replyEvent, function (event) {
    if (typeof event.detail !== 'string') return;
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (reply === null || typeof reply !== 'object') return;
    const entry = pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    entry.settle(reply);
  });

  // Runs one ceremony in the shell. An abort of the signal ends the call at
  // once with the signal's reason and tells the shell to close its dialog.
  function ceremony(type, options, signal, build) {
    return new Promise(function (resolve, reject) {
      const id = nextId;
      nextId += 1;
      let onAbort = null;
      function detach() {
        if (onAbort) signal.removeEventListener('abort', onAbort);
      }
      pending.set(id, {
        settle: function (reply) {
          detach();
          if (reply.ok === true && reply.credential && typeof reply.credential === 'object') {
            try {
              resolve(build(reply.credential));
            } catch (error) {
              reject(new DOMException('The shell sent an unreadable credential.', 'UnknownError'));
            }
          } else {
            reject(failure(reply));
          }
        },
      });
      if (signal) {
        onAbort = function () {
          if (!pending.delete(id)) return;
          detach();
          send({ id: id, type: 'cancel' });
          reject(signal.reason);
        };
        signal.addEventListener('abort', onAbort);
      }
      send({ id: id, type: type, options: options });
    });
  }

  function callOptions(options, operation) {
    if (options === undefined || options === null) options = {};
    if (typeof options !== 'object') {
      throw new TypeError("Failed to execute '" + operation + "' on 'CredentialsContainer': the options are not a dictionary");
    }
    const signal = options.signal;
    if (signal !== undefined && !(signal instanceof AbortSignal)) {
      throw new TypeError("Failed to execute '" + operation + "' on 'CredentialsContainer': signal is not an AbortSignal");
    }
    return { publicKey: options.publicKey, signal: signal };
  }

  const credentials = {};
  defineMethods(credentials, {
    create(options) {
      try {
        const call = callOptions(options, 'create');
        if (call.publicKey === undefined) {
          return Promise.reject(new DOMException('Only public key credentials can be created here.', 'NotSupportedError'));
        }
        if (call.signal && call.signal.aborted) return Promise.reject(call.signal.reason);
        return ceremony('create', creationOptions(call.publicKey), call.signal, registrationCredential);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    get(options) {
      try {
        const call = callOptions(options, 'get');
        if (call.publicKey === undefined) {
          return Promise.reject(new DOMException('Only public key credentials can be requested here.', 'NotSupportedError'));
        }
        if (call.signal && call.signal.aborted) return Promise.reject(call.signal.reason);
        return ceremony('get', requestOptions(call.publicKey), call.signal, assertionCredential);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    store() {
      return Promise.reject(new DOMException('Storing credentials is not supported here.', 'NotSupportedError'));
    },
    preventSilentAccess() {
      return Promise.resolve();
    },
  });

  const globals = {
    PublicKeyCredential: PublicKeyCredential,
    AuthenticatorResponse: AuthenticatorResponse,
    AuthenticatorAttestationResponse: AuthenticatorAttestationResponse,
    AuthenticatorAssertionResponse: AuthenticatorAssertionResponse,
  };
  for (const name of Object.keys(globals)) {
    Object.defineProperty(window, name, { value: globals[name], writable: true, configurable: true, enumerable: false });
  }
  Object.defineProperty(navigator, 'credentials', { value: credentials, configurable: true, enumerable: true });
})();

import type { FastifyError, FastifyInstance } from 'fastify';
import { AppError } from '../errors.js';

// Maps the framework's and plugins' own errors onto the one error table.
function toAppError(error: FastifyError): AppError {
  if (error instanceof AppError) return error;
  if (error.validation) return new AppError('BAD_REQUEST', `The request is not valid: ${error.message}.`);
  switch (error.code) {
    case 'FST_ERR_CTP_INVALID_MEDIA_TYPE':
      return new AppError('UNSUPPORTED_MEDIA_TYPE');
    case 'FST_ERR_CTP_BODY_TOO_LARGE':
      return new AppError('BODY_TOO_LARGE');
    case 'FST_ERR_CTP_INVALID_JSON_BODY':
    case 'FST_ERR_CTP_EMPTY_JSON_BODY':
      return new AppError('BAD_JSON');
    default:
      break;
  }
  if (error instanceof SyntaxError) return new AppError('BAD_JSON');
  const status = error.statusCode ?? 500;
  if (status >= 400 && status < 500) return new AppError('BAD_REQUEST', error.message);
  return new AppError('INTERNAL');
}

export function registerErrorHandling(app: FastifyInstance, logError: (line: string) => void): void {
  // An empty JSON body counts as no body; the default parser (with its guard against
  // prototype poisoning) reads everything else.
  const parseJson = app.getDefaultJsonParser('error', 'error');
  app.addContentTypeParser('application/json', { parseAs: 'string' }, (request, body, done) => {
    if (typeof body === 'string' && body.trim() === '') {
      done(null, undefined);
      return;
    }
    parseJson(request, body as string, done);
  });

  // Multipart bodies are read by the upload route itself, as a stream.
  app.addContentTypeParser('multipart/form-data', (_request, _payload, done) => done(null));
  // Only JSON bodies are taken; anything else is refused as the wrong media type.
  app.removeContentTypeParser('text/plain');

  app.setErrorHandler((error: FastifyError, request, reply) => {
    const appError = toAppError(error);
    if (appError.status >= 500) logError(`error: ${request.method} ${request.routeOptions.url ?? ''}: ${error.stack ?? error.message}`);
    void reply.code(appError.status).type('application/json; charset=utf-8').send({ detail: appError.detail, code: appError.code });
  });
}

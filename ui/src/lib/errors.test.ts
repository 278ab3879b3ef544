import { describe, expect, it } from 'vitest';
import { BridgeMissingError } from './bridge';
import { errorObjectMessage, rejectionMessage } from './errors';

describe('rejections', () => {
  it.each([
    [
      'a command error text',
      'Configuration error: LLM client not configured',
      undefined,
      'Configuration error: LLM client not configured',
    ],
    [
      'the missing bridge',
      new BridgeMissingError(),
      'The native bridge is not available',
      'The native bridge is not available',
    ],
    ['null', null, undefined, undefined],
    ['an object', { message: 'not an Error' }, undefined, undefined],
  ])('%s', (_name, rejection, objectMessage, message) => {
    expect(errorObjectMessage(rejection)).toBe(objectMessage);
    expect(rejectionMessage(rejection)).toBe(message);
  });
});

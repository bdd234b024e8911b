/* Test-only hooks of the face database and face pictures. */
#ifndef KOVA_AI_FACE_TEST_HOOKS_H
#define KOVA_AI_FACE_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the database and picture state (init flags, key, callbacks). */
void ai_face_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif

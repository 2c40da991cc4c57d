/* Wire layouts of the records and enumerations of libpalavo_ffi, written by
 * scripts/ffi_records.py from the library's own wire declarations; do not edit.
 *
 * A record is its fields in this order with nothing between them; an
 * enumeration is its signed 32-bit index (from 1), then that variant's fields.
 * Integers are big-endian; string: i32 length then UTF-8; bytes and
 * sequence<T>: i32 count then the elements; optional<T>: one byte 0 absent,
 * 1 then the value; map<string, string>: i32 count then key and value pairs;
 * an object: its handle as u64. As a direct argument or result a string is
 * a buffer of just its bytes and any other compound value its encoding.
 */
#ifndef PALAVO_FFI_RECORDS_H
#define PALAVO_FFI_RECORDS_H

/*
 * PlAccountLoginResult: provider_id string, status string, message string, auth_url optional<string>, signed_in boolean, client_id_configured boolean.
 * PlAdmissionReadiness: ready boolean, code string, message string, device_name optional<string>, sample_rate optional<u32>, calibration_version optional<string>, calibration_status string, calibration_path string, calibrated_devices sequence<string>, seal_lane_armed boolean, seal_lane_setting_armed boolean, seal_lane_source string, seal_lane_env string.
 * PlAgentArchiveRequest: channel u8, provider string, provider_session_id string, lease_id string, bus string, executable string, bridge_home string, release_reader boolean.
 * PlAgentAvailability: available boolean, detail string.
 * PlAgentGestureInput: i32 index, then the variant's fields:
 *   1 MiddleClick
 *   2 Scroll: steps i32
 *   3 LeftClick
 *   4 Cancel
 * PlAgentGestureScroll: steps i32.
 * PlAgentResetPreview: threads u64, files u64, total_bytes u64, secrets_present boolean.
 * PlAgenticReadiness: config_path_display string, ready boolean, rows sequence<PlMcpStatusRow>.
 * PlApiKeyProbeResult: account string, status PlApiKeyProbeStatus, message string, probed_endpoint optional<string>.
 * PlApiKeyProbeStatus: i32 index: 1 Ok, 2 Invalid, 3 NoQuota, 4 Network, 5 Missing, 6 Unsupported, 7 Rejected.
 * PlApplicationRuntimeSnapshot: state string, worker_count u32, worker_names sequence<string>, stopped_worker_names sequence<string>, active_tasks u64.
 * PlArchiveRefusal: i32 index: 1 ArchiveUnreadable, 2 ArchiveChangedOutside, 3 ArchiveHasForeignHistory, 4 StepNotAdmitted, 5 VersionNotArchived, 6 VersionNotSelected, 7 MirrorFailed.
 * PlArchiveRevisionKind: i32 index, then the variant's fields:
 *   1 UserEdit
 *   2 Retranscribe
 * PlArchivedDocument: path string, original_text string, revision u64, rendered_text string, provenance string, receipt_id string, versions sequence<PlDocumentVersion>, cursor u64.
 * PlArchivedFormat: outcome PlArchivedFormatOutcome, document optional<PlArchivedDocument>.
 * PlArchivedFormatOutcome: i32 index: 1 Applied, 2 Failed, 3 Unavailable, 4 Unchanged.
 * PlAttachment: path string.
 * PlAudioInputSnapshot: devices sequence<string>, configured_device optional<string>, runtime_device optional<string>, configured_device_available boolean, fallback_to_default boolean, runtime_configuration_matches boolean.
 * PlBindingOption: binding PlShortcutBinding, label string.
 * PlBusConversationSearchResponse: results sequence<PlBusConversationSearchResult>, complete boolean, error_count u32.
 * PlBusConversationSearchResult: conversation_id string, last_activity string.
 * PlCalibrationRefusal: i32 index, then the variant's fields:
 *   1 DigitalSilence: device_name string, samples u64
 *   2 NoActiveSpeech
 *   3 InsufficientSpeech: measured_seconds f32, required_seconds f32
 *   4 InsufficientSeparation: threshold_dbfs f32, noise_floor_dbfs f32
 *   5 Unusable
 * PlCapabilityRow: op string, tier string, provider string, native_tool string, reason string.
 * PlCaptureHandle: capture_id string.
 * PlChannelRosterState: channel string, audience string, provider optional<string>, provider_session_id optional<string>, open boolean, loud boolean, autoseal_deadline_unix_ms optional<i64>, follower_alive optional<boolean>, frame_detected optional<boolean>, terminal_detected optional<boolean>, codex_thread_url optional<string>, codex_thread_local optional<boolean>, unread_since_unix_ms optional<i64>.
 * PlCompactProjection: session_id string, capture_epoch u64, sequence u64, text string, degraded boolean, evidence sequence<PlUnanchoredEvidence>.
 * PlConditionalStop: i32 index: 1 Stopped, 2 ForeignCapture, 3 NoLiveCapture, 4 AlreadyStopping, 5 Pending, 6 AdmissionUnavailable.
 * PlConfigEntry: key string, value string.
 * PlCoverageUnavailableReason: i32 index: 1 Unknown, 2 NotObserved, 3 IdentityMismatch, 4 InvalidMeasurement, 5 PartialObservation.
 * PlCursorVoice: i32 index: 1 Unobserved, 2 Speaking, 3 Quiet, 4 Lagging.
 * PlCustomProviderDraft: name string, wire string, endpoint string, api_key optional<string>.
 * PlCustomProviderRemoval: id string, lanes_reset sequence<PlLlmLane>.
 * PlDictionaryTeachResult: from_corrections u32, from_proposed u32, total_rules u32, rules_from_correction_source u32.
 * PlDiffSpan: raw string, edited string, tier PlDiffTier, context_before string, context_after string, occurrence_ref optional<string>.
 * PlDiffTier: i32 index, then the variant's fields:
 *   1 Vocabulary
 *   2 Casing
 *   3 Punctuation
 *   4 Insert
 *   5 Delete
 * PlDocumentHistoryEntry: revision u64, rendered_text string, provenance string, emitted_at string.
 * PlDocumentProvider: wire string, endpoint string, model string, api_key string.
 * PlDocumentRevisionProvenance: i32 index: 1 UserEdit, 2 Retranscribe, 3 Formatter, 4 LightPlus, 5 Navigation.
 * PlDocumentVersion: step u64, provenance string, detail optional<string>, rendered_text string, emitted_at string, receipt_id string.
 * PlDocumentVersions: source_revision u64, cursor u64, versions sequence<PlDocumentVersion>, archive_refusal optional<PlArchiveRefusal>.
 * PlEnergyCalibrationReport: device_name string, sample_rate u32, measured_seconds f32, active_speech_median_dbfs f32, noise_floor_dbfs optional<f32>, peak_dbfs f32, existence_threshold_dbfs f32, version string, path string.
 * PlError: i32 index, then the variant's fields:
 *   1 Agent: msg string
 *   2 Config: msg string
 *   3 Recording: msg string
 *   4 Reserved: msg string
 *   5 Quality: msg string
 *   6 Runtime: msg string
 *   7 CalibrationRefused: refusal PlCalibrationRefusal
 * PlFormattingProbe: status string, input string, output string, elapsed_ms u64, deadline_ms u64, provider string, model string, reasoning optional<string>, failure_code optional<string>, http_status optional<u16>, endpoint_host optional<string>, credential_source string, checked_at_unix_ms u64.
 * PlHistoryEntry: path string, timestamp_ms u64, preview string, kind PlTranscriptKind.
 * PlHotkeyConflict: gesture_label string, message string, blocking boolean.
 * PlIndicatorMode: i32 index: 1 Hold, 2 Toggle, 3 Processing, 4 Assistive.
 * PlKeyStatus: llm_corvane_api_key_set boolean, llm_openai_api_key_set boolean, llm_xai_api_key_set boolean, llm_anthropic_api_key_set boolean, stt_file_api_key_set boolean, stt_live_api_key_set boolean, github_token_set boolean.
 * PlLanguage: i32 index: 1 Auto, 2 Polish, 3 English.
 * PlLastServingVerdict: engine string, routing_mode string, disposition optional<string>, fallback_used boolean.
 * PlLayerSummary: tail_patch_replacements u64, lexicon_replacements u64, inline_llm_replacements u64, final_bam_replacements u64, annotations_inserted u64.
 * PlLexiconEntry: variant string, canonical string, source string.
 * PlLlmLane: i32 index: 1 Formatting, 2 Assistive.
 * PlManualDocumentRevisionReceipt: receipt_id string, provenance PlDocumentRevisionProvenance, session_id string, source_revision u64, revision u64, rendered_text string, capture_epoch optional<u64>, capture_receipt_id optional<string>.
 * PlMaxConsultationSnapshot: consultation_id string, pending_turn_id optional<string>, retained_inputs sequence<PlMaxRetainedInput>.
 * PlMaxPreparation: i32 index: 1 Disabled, 2 StoredChain, 3 ReplayOnly.
 * PlMaxRetainedInput: turn_id string, text_blocks sequence<string>, image_count u64, provider_name string.
 * PlMcpRowTone: i32 index: 1 Good, 2 Warn, 3 Bad, 4 Neutral.
 * PlMcpServer: name string, command string, args sequence<string>, env_keys sequence<string>, enabled boolean, transport string, endpoint string, auth_ref string.
 * PlMcpServerInput: name string, command string, args sequence<string>, enabled boolean, endpoint string, auth_ref string, token string.
 * PlMcpStatusFacet: i32 index: 1 Readiness, 2 Provider, 3 NativeTools, 4 WorkspaceRoots, 5 QuillmoorRuntime, 6 OndrixMcp, 7 FerncapMcp, 8 PelluxIntegration, 9 McpConfig, 10 McpServer.
 * PlMcpStatusReport: config_path_display string, configured boolean, rows sequence<PlMcpStatusRow>.
 * PlMcpStatusRow: label string, value string, tone PlMcpRowTone, facet PlMcpStatusFacet, state PlMcpStatusState, count optional<u32>, subject string, detail string.
 * PlMcpStatusState: i32 index: 1 Ready, 2 AccessAvailable, 3 AccessUnavailable, 4 NoNativeTools, 5 Available, 6 Synchronized, 7 RootsMismatch, 8 NotConfigured, 9 Live, 10 Failed, 11 Disabled, 12 Configured, 13 Reachable, 14 Unreachable, 15 LiveLastTestFailed, 16 FailedLastTestPassed, 17 Unverified, 18 Error, 19 Empty, 20 Missing, 21 Note.
 * PlMcpTestResult: ok boolean, tool_count u32, server_name string, server_version string, protocol_version string, error string.
 * PlModeBinding: mode PlWorkMode, mode_label string, mode_description string, binding PlShortcutBinding, binding_label string.
 * PlModelDirectory: name string, bytes_on_disk u64, status string, detail string, duplicate_tokenizer_with optional<string>.
 * PlModelDiscovery: provider_id string, status string, message optional<string>, models sequence<PlModelOption>.
 * PlModelOption: id string, display_name string.
 * PlOnDeviceFormatOutcome: i32 index, then the variant's fields:
 *   1 Formatted: text string
 *   2 Unavailable: message string
 *   3 UnsupportedLanguage: message string
 *   4 Refused: message string
 *   5 ContextExceeded: message string
 *   6 Failed: message string
 * PlOverlayCorrectionInput: raw_text string, delivered_text string, edited_text string, action string, formatting_level string, edit_provenance optional<string>, avg_logprob optional<f32>, speech_pct optional<f32>, confidence_flags sequence<string>.
 * PlPasteMode: i32 index: 1 Safe, 2 Comfort, 3 Off.
 * PlPasteOutcome: i32 index: 1 PasteRequested, 2 CopiedToClipboard, 3 AccessibilityPermissionNeeded, 4 DeferredInsertArmed, 5 Noop.
 * PlPasteResult: outcome PlPasteOutcome, target_app_name optional<string>, frontmost_app_name optional<string>, deferred_insert_shortcut optional<string>, deferred_insert_failure optional<string>.
 * PlPermissionPolicy: default_level string, read_only_default string, side_effect_default string, tools sequence<string>, servers sequence<string>.
 * PlPresentationStatusEvent: schema string, emitted_at string, session_id optional<string>, kind string, code string, status_label string, headline string, message string, is_error boolean, terminal boolean, calibration_version optional<string>.
 * PlProjectedAcousticReceipt: acoustic_serial_version u16, acoustic_serial string, session_id string, capture_epoch u64, sample_start u64, sample_end u64, duration_ms u64, energy_integral f64, mean_rms_dbfs f32, peak_dbfs f32, vad_open_sample u64, vad_close_sample u64, evidence_calibration_version string, word_evidence_receipts sequence<string>, layer_decision_receipts sequence<string>, seal_receipt optional<string>, manual_edit_receipt optional<string>, presentation_receipt optional<PlProjectedPresentationReceipt>.
 * PlProjectedConsultationMember: session_id string, capture_epoch u64, sample_start u64, sample_end u64, source_label string, seal_receipt string.
 * PlProjectedConsultationPresentation: receipt_id string, consultation_id string, turn_id string, source_revision u64, revision u64, members sequence<PlProjectedConsultationMember>, rendered_text string.
 * PlProjectedPresentationReceipt: receipt_id string, provenance string, session_id string, source_revision u64, revision u64, capture_epoch u64, sample_start u64, sample_end u64, source_seal_receipt optional<string>, sentence_break_before boolean, source_label string, left_context string, left_context_sha256 string, shaped_text string.
 * PlProjectedSealCoverageRange: sample_start u64, sample_end u64.
 * PlProjectedSealCoverageReceipt: status PlSealCoverageStatus, sample_rate_hz optional<u32>, unavailable_reason optional<PlCoverageUnavailableReason>, speech_samples u64, covered_samples u64, uncovered_speech_ranges sequence<PlProjectedSealCoverageRange>, max_uncovered_samples u64, incomplete_threshold_samples u64, speech_producer string, availability string, observed_samples optional<u64>, coverage_ratio optional<f64>.
 * PlPromptSnapshot: content string, path string, source string, read_error optional<string>.
 * PlProviderAccessSnapshot: providers sequence<PlProviderOption>, account_errors map<string, string>, key_status PlKeyStatus, stt_lanes sequence<PlSttLane>, revision u64.
 * PlProviderOption: id string, kind string, display_name string, wire string, endpoint string, api_key_account string, api_key_set boolean, key_required boolean, account_signed_in boolean, account_login_enabled boolean, account_status_message string, account_identity optional<string>, oauth_client_id optional<string>.
 * PlQualityCommitResult: pairs_learned u32, evidence_only boolean, acknowledgement string, teach_seen optional<u64>, teach_required optional<u64>.
 * PlQualityListing: records sequence<PlQualityRecord>, unchanged_takes u64, total_corrections u64.
 * PlQualityRecord: id string, revision u64, raw_text string, variant string, edited_text string, action string, edit_provenance optional<string>, timestamp_ms u64, avg_logprob optional<f32>, speech_pct optional<f32>, confidence_flags sequence<string>.
 * PlResetPreview: audio_files u64, transcript_days u64, threads u64, total_bytes u64.
 * PlRuleCandidate: target string, variants sequence<string>, occurrences u64.
 * PlRuntimeLlmLane: lane PlLlmLane, provider_id string, provider_display_name string, wire string, endpoint string, model string, key_account string, key_present boolean, account_auth boolean, available boolean, unavailable_reason optional<string>.
 * PlSealCoverageStatus: i32 index: 1 Unknown, 2 Complete, 3 Incomplete, 4 Unavailable.
 * PlSettings: hold_exclusive boolean, hold_arm_modifier string, hold_start_delay_ms u64, double_tap_interval_ms u64, toggle_silence_sec f32, whisper_context_window_sec f32, whisper_adaptive_buffer boolean, format_on_device boolean, dictation_witness_armed boolean, seal_ledger_enabled boolean, apple_live_enabled boolean, light_plus_sentence_pause_sec f32, ledger_sensitivity i32, deferred_insert_shortcut string, channel_modifier string, fn_records_dictation boolean, fn_binding_records_dictation boolean, ctrl_records_dictation boolean, widget_shortcut string, widget_shortcut_label string, fn_tap_toggles_dictation boolean, middle_mouse_acts_as_fn boolean, middle_mouse_agent_gesture boolean, whisper_language PlLanguage, paste_mode PlPasteMode, transcript_send_mode string, transcript_tagging_enabled boolean, transcript_tag_template string, ai_max_tokens i32, ai_assistive_max_tokens i32, show_tray_glyph boolean, show_dock_icon boolean, transcription_overlay_enabled boolean, hold_indicator boolean, hold_badge_size u32, hold_badge_offset_x i32, hold_badge_offset_y i32, overlay_position_mode string, overlay_custom_x optional<f64>, overlay_custom_y optional<f64>, beep_on_start boolean, sound_name string, sound_volume f32, audio_input_device optional<string>, audio_retention string, history_enabled boolean, quick_notes_enabled boolean, quick_notes_save_only boolean, use_local_stt boolean, local_model string, stt_file_endpoint optional<string>, stt_live_endpoint optional<string>, restore_clipboard boolean, restore_clipboard_delay_ms u64, start_at_login boolean, agent_enter_sends boolean, agent_auto_send boolean, agent_send_hold_sec u32, dump_audio_logs boolean, llm_formatting_provider optional<string>, llm_formatting_model optional<string>, llm_formatting_reasoning string, llm_assistive_provider optional<string>, llm_assistive_model optional<string>, llm_assistive_reasoning string, formatting_level optional<string>, whisper_model optional<string>, layered_transcription optional<string>, agent_workspace_roots sequence<string>, buffer_delay_ms optional<u64>, typing_cps optional<f32>, emit_words_max optional<u64>, buffered_interim_sec optional<f32>, backend_max_upload_mb optional<u64>, asr_mode optional<string>, resolved_asr_mode string, cloud_consent optional<string>, asr_gateway_url optional<string>.
 * PlShortcutBinding: i32 index: 1 Disabled, 2 HoldFn, 3 HoldCtrl, 4 HoldCtrlAlt, 5 HoldCtrlShift, 6 HoldCtrlCmd, 7 DoubleCtrl, 8 DoubleLeftOption, 9 DoubleRightOption.
 * PlSpeechResult: outcome string, duration_ms u64, cached boolean.
 * PlSttLane: id string, title string, accepts string, placeholder string, endpoint optional<string>, endpoint_wire_key string, key_account string, api_key_set boolean.
 * PlThread: id string, created_at_ms u64, updated_at_ms u64, title string, mode string, tags sequence<string>, notes sequence<PlThreadNote>, messages sequence<PlThreadMessage>, summary optional<string>, total_tokens optional<PlTokenUsage>, provider string, model string.
 * PlThreadFilter: mode optional<string>, favorites_only boolean, has_notes boolean, tag optional<string>.
 * PlThreadMessage: role string, text string, raw_json string, timestamp_ms u64.
 * PlThreadNote: id string, created_at_ms u64, text string, anchored_to_message optional<u64>.
 * PlThreadSummary: id string, title string, created_at_ms u64, updated_at_ms u64, message_count u64, mode string, tags sequence<string>, summary optional<string>, has_notes boolean, latest_message optional<string>, latest_note optional<string>, is_favorite boolean, model optional<string>, total_tokens optional<u64>.
 * PlTokenUsage: input u64, output u64.
 * PlToolApprovalRequest: call_id string, session_id string, thread_id string, tool string, server string, risk string, summary string, command optional<string>, cwd optional<string>, paths sequence<string>, arguments optional<string>.
 * PlToolCapability: name string, identity string, origin string, server string, risk string, effective string, rule_source string, requires_approval_flag boolean.
 * PlToolGrant: key string, granted_at string.
 * PlTovascoSaveResult: record PlQualityRecord, pairs_learned u32, lexicon_error optional<string>.
 * PlTranscriptDelivery: i32 index: 1 Unattempted, 2 ComposerPending, 3 SinkAccepted, 4 Retained, 5 CopiedToClipboard, 6 DeferredInsertArmed.
 * PlTranscriptKind: i32 index, then the variant's fields:
 *   1 Raw
 *   2 Cloud
 *   3 FormattedTranscript
 *   4 AssistantInterpretation
 *   5 FormattingFailed
 *   6 Failed
 * PlTranscriptProjectionEvent: schema string, sequence u64, emitted_at string, session_id string, mode string, reducer_revision u64, reducer_action string, occurrence_session_id string, capture_epoch u64, sample_start u64, sample_end u64, document_index u64, label string, rendered_text string, delivery_text optional<string>, phase string, can_paste boolean, can_insert boolean, can_copy boolean, can_retranscribe boolean, can_format boolean, can_send_to_agent boolean, terminal boolean, lifecycle_terminal boolean, delivery PlTranscriptDelivery, acoustic_receipts sequence<PlProjectedAcousticReceipt>, document_revision_receipt optional<PlManualDocumentRevisionReceipt>, seal_coverage optional<PlProjectedSealCoverageReceipt>, consultation_presentations sequence<PlProjectedConsultationPresentation>, uncertain_spans sequence<PlUncertainSpan>.
 * PlTranscription: text string, language string.
 * PlTrayStatusKind: i32 index: 1 Starting, 2 Idle, 3 Listening, 4 Processing, 5 Success, 6 Error, 7 Thermal, 8 HotkeyConflict.
 * PlTrayStatusPayload: kind PlTrayStatusKind, tone PlTrayStatusTone, indicator_mode PlIndicatorMode, assistive boolean, voice PlCursorVoice, generation u64.
 * PlTrayStatusTone: i32 index: 1 Neutral, 2 Active, 3 Success, 4 Warning, 5 Critical.
 * PlTrayToggles: show_dock_icon boolean, transcription_overlay_enabled boolean, paste_mode PlPasteMode, auto_paste_enabled boolean, formatting_level string, start_assistive boolean, notes_mode_enabled boolean, hold_indicator boolean, hold_badge_size u32.
 * PlUnanchoredEvidence: sample_start u64, sample_end u64, text string, reason string.
 * PlUncertainSpan: occurrence_session_id string, occurrence_capture_epoch u64, slot_sample_start u64, slot_sample_end u64, utf16_start u32, utf16_end u32, source string, value f32, surface_rewritten boolean, producer string.
 * PlUserRevisionResult: session_id string, source_revision u64, revision u64, rendered_text string, provenance_receipt string, archive_refusal optional<PlArchiveRefusal>.
 * PlWhisperModelCatalog: options sequence<PlWhisperModelOption>, configured string, resolved_path optional<string>, loaded optional<string>, override_kind optional<string>.
 * PlWhisperModelOption: id string, label string, path string, source string, usable boolean, reason optional<string>, active boolean.
 * PlWhisperModelStatus: available boolean, embedded boolean, path optional<string>, models_dir string, model_id string, repo string, size_hint string.
 * PlWhisperModelSwitch: applied boolean, pending boolean.
 * PlWorkMode: i32 index: 1 Dictation, 2 Formatting, 3 Assistive.
 */

#endif

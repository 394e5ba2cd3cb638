#!/usr/bin/env python3
"""Writes a tiny stand-in for the knowledge base's embedding model into a folder.

model.onnx has the real model's inputs and output (input_ids, attention_mask,
token_type_ids -> last_hidden_state of 384 values per token) but only an embedding
table with fixed random weights. sentencepiece.bpe.model is a small unigram model
trained here with the sentencepiece command-line tools, tokenizer.json lays its
vocabulary out the way the real model's tokenizer does (four markers first, then the
pieces), and expected-ids.json holds, for a table of sentences, the ids the command-line
encoder gives, mapped the same way, as an independent check of the tokenizer.
"""
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DIM = 384
VOCAB = 1000

CORPUS = [
    "The knowledge base keeps documents of a project and answers questions about them.",
    "Pricing: the Team plan costs 29 EUR per user and month, with up to 25 users.",
    "The free trial lasts 14 days and annual billing saves 20 percent.",
    "Support answers within 24 hours on Starter and 8 hours on Team.",
    "La prueba gratuita dura catorce días y la facturación anual ahorra dinero.",
    "¿Qué incluye el plan? Canción, corazón, información, acción y pingüino.",
    "Les réunions commencent à neuf heures; café et thé sont servis.",
    "東京は日本の首都です。会議は午後三時に始まります。",
    "北京欢迎你，我们一起学习中文。",
    "Meetings, recordings, transcripts, summaries and suggestions.",
    "Donaudampfschifffahrtsgesellschaftskapitän und Straßenbahn.",
    "Emoji appear in chats: 😀 🎉 👍 and they should not break anything.",
    "Numbers like 3.5, 1200 and 50,000 rows are common in documents.",
    "Contacts can be imported from a CSV or Excel file, or from Gmail and Outlook.",
]

SENTENCES = [
    "Hello world",
    "The Team plan costs 29 EUR per user.",
    "¿Qué incluye el plan? Canción y corazón.",
    "Ça coûte combien, s'il vous plaît?",
    "東京は日本の首都です",
    "北京欢迎你",
    "Party time 😀🎉 with emoji",
    "Donaudampfschifffahrtsgesellschaftskapitän",
    "spaces    between     words",
    "ＦＵＬＬＷＩＤＴＨ letters and ① circled digits",
    "",
]


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    corpus = os.path.join(out, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for line in CORPUS * 3:
            f.write(line + "\n")
    prefix = os.path.join(out, "sentencepiece.bpe")
    run(["spm_train", "--input=" + corpus, "--model_prefix=" + prefix, "--vocab_size=400",
         "--model_type=unigram", "--character_coverage=1.0", "--normalization_rule_name=nmt_nfkc",
         "--hard_vocab_limit=false", "--num_threads=1", "--seed_sentencepiece_size=10000",
         "--minloglevel=2"])

    # The real tokenizer's layout: <s>, <pad>, </s>, <unk>, then the model's pieces from its
    # fourth on, so a piece's id is its SentencePiece id plus one.
    pieces = []
    with open(prefix + ".vocab", encoding="utf-8") as f:
        for line in f:
            piece, score = line.rstrip("\n").split("\t")
            pieces.append([piece, float(score)])
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]] + pieces[3:]
    assert len(vocab) < VOCAB
    tokenizer = {
        "version": "1.0",
        "added_tokens": [
            {"id": 0, "content": "<s>", "special": True},
            {"id": 1, "content": "<pad>", "special": True},
            {"id": 2, "content": "</s>", "special": True},
            {"id": 3, "content": "<unk>", "special": True},
        ],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": None},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab},
    }
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)

    text = "".join(s + "\n" for s in SENTENCES)
    ids = run(["spm_encode", "--model=" + prefix + ".model", "--output_format=id"],
              input=text.encode("utf-8")).stdout.decode("utf-8").split("\n")
    expected = []
    for sentence, line in zip(SENTENCES, ids):
        sp = [int(x) for x in line.split()]
        expected.append({"text": sentence, "ids": [0] + [3 if i == 0 else i + 1 for i in sp] + [2]})
    with open(os.path.join(out, "expected-ids.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=1)

    rng = np.random.default_rng(7)
    words = rng.standard_normal((VOCAB, DIM)).astype(np.float32)
    types = (rng.standard_normal((2, DIM)) * 0.01).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["words", "input_ids"], ["w"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["t"]),
        helper.make_node("Add", ["w", "t"], ["e"]),
        helper.make_node("Cast", ["attention_mask"], ["m"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["m", "axes"], ["m3"]),
        helper.make_node("Mul", ["e", "m3"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes, "tiny-e5",
        [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
         for n in ("input_ids", "attention_mask", "token_type_ids")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", DIM])],
        [numpy_helper.from_array(words, "words"), numpy_helper.from_array(types, "types"),
         numpy_helper.from_array(np.array([-1], dtype=np.int64), "axes")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))
    os.remove(corpus)


if __name__ == "__main__":
    main()

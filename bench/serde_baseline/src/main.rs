//! The same three decoding workloads as request_bench and records_bench, decoded by
//! serde_json into types of the same shape. Prints one line per workload:
//! `<name> <median ns per case>`, the median over several timed passes of the whole mix.
//!
//! Usage: serde_baseline <bench-data dir> [passes]

use serde::Deserialize;
use std::hint::black_box;
use std::time::{Duration, Instant};

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(tag = "rpc", rename_all = "kebab-case")]
enum Request {
    Pair { token: String, device: String },
    Ping { token: String },
    ListEndpoints { token: String },
    Send { token: String, target: String, from: String, json_payload: String, body: String },
    DigestSnapshot { token: String, endpoint: String, after: Option<u64> },
    DigestFollow { token: String, endpoint: String },
    HistoryFetch { token: String, endpoint: String, #[serde(default)] limit: u32 },
    HistoryFetchAll { token: String, #[serde(default)] limit: u32 },
    SpoolDrain { token: String, device: String },
}

#[allow(dead_code)]
#[derive(Deserialize)]
struct SpoolEntry {
    msg_id: Option<String>,
    ts_ms: u64,
    from: String,
    kind: String,
    body: String,
    json: Option<String>,
}

#[allow(dead_code)]
#[derive(Deserialize)]
#[serde(rename_all = "lowercase")]
enum Dir {
    In,
    Out,
}

#[allow(dead_code)]
#[derive(Deserialize)]
struct HistoryEntry {
    msg_id: Option<String>,
    ts_ms: u64,
    dir: Dir,
    from: String,
    body: String,
    json: Option<String>,
}

fn load_hex_lines(dir: &str, name: &str) -> Vec<Vec<u8>> {
    let path = format!("{dir}/{name}");
    let text = std::fs::read_to_string(&path).unwrap_or_else(|e| panic!("cannot read {path}: {e}"));
    text.lines()
        .map(|hex| {
            (0..hex.len() / 2)
                .map(|i| u8::from_str_radix(&hex[2 * i..2 * i + 2], 16).expect("hex digit"))
                .collect()
        })
        .collect()
}

/// Median time of one pass over `cases`, in ns per case. Each pass is timed alone; the
/// passes run for at least `budget` after a warm-up pass.
fn measure<T: for<'a> Deserialize<'a>>(cases: &[Vec<u8>], passes: usize, budget: Duration) -> f64 {
    let pass = || {
        let start = Instant::now();
        for c in cases {
            let v: T = serde_json::from_slice(c).expect("case decodes");
            black_box(v);
        }
        start.elapsed()
    };
    pass();
    let mut times = Vec::new();
    let begin = Instant::now();
    while times.len() < passes || begin.elapsed() < budget {
        times.push(pass());
    }
    times.sort();
    times[times.len() / 2].as_nanos() as f64 / cases.len() as f64
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let dir = args.get(1).map(String::as_str).unwrap_or("bench/data");
    let passes = args.get(2).and_then(|s| s.parse().ok()).unwrap_or(200);
    let budget = Duration::from_millis(300);
    let requests = load_hex_lines(dir, "requests.hex");
    let spool = load_hex_lines(dir, "spool-lines.hex");
    let history = load_hex_lines(dir, "history-lines.hex");
    println!("requests {:.1}", measure::<Request>(&requests, passes, budget));
    println!("spool {:.1}", measure::<SpoolEntry>(&spool, passes, budget));
    println!("history {:.1}", measure::<HistoryEntry>(&history, passes, budget));
}

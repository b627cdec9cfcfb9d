// A QUIC peer on quic-go for the interop tests of the tunnel's QUIC code.
//
// -mode server: listens on 127.0.0.1 (port 0), prints "listening ip:port", speaks ALPN "kvz"
// with a certificate it makes itself, and serves every stream by its first line:
//
//	"echo"        sends back every byte until the end of the data, then ends its side
//	"xfer N"      sends N bytes of the pattern and ends its side, while reading to the end
//	"flood"       sends the pattern until the peer stops it, while reading to the end
//
// Every outcome is printed as one line on standard output ("echo ID eof N", "xfer ID got N
// SHA256", "flood-read ID eof N",
// "flood-write ID stopped CODE", "conn closed KIND"), which
// is what the tests wait for. The process ends when standard input closes.
//
// -mode client: dials -addr (ALPN "kvz", no server name, certificate not verified), opens -streams
// streams at once, writes -bytes bytes of the pattern on each and ends it, reads the echo
// back and compares it, then closes the connection with code 0 and prints "ok N".
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var outMu sync.Mutex

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

// pattern gives byte i of the test pattern, the same in the C++ tests.
func pattern(i uint64) byte { return byte(i*131 + (i >> 13)) }

func fillPattern(buf []byte, off uint64) {
	for i := range buf {
		buf[i] = pattern(off + uint64(i))
	}
}

func selfSigned() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	tmpl := x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: "quicgo-peer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

func streamCode(err error) string {
	var se *quic.StreamError
	if errors.As(err, &se) {
		return strconv.FormatUint(uint64(se.ErrorCode), 10)
	}
	return "error " + err.Error()
}

func connKind(err error) string {
	var idle *quic.IdleTimeoutError
	var app *quic.ApplicationError
	switch {
	case errors.As(err, &idle):
		return "idle"
	case errors.As(err, &app):
		if app.Remote {
			return fmt.Sprintf("by peer %d", uint64(app.ErrorCode))
		}
		return fmt.Sprintf("by us %d", uint64(app.ErrorCode))
	default:
		return "error " + err.Error()
	}
}

func serveStream(s quic.Stream) {
	id := uint64(s.StreamID())
	r := bufio.NewReader(s)
	line, err := r.ReadString('\n')
	if err != nil {
		say("stream %d no command: %v", id, err)
		s.CancelWrite(1)
		return
	}
	cmd := strings.Fields(line)
	switch {
	case len(cmd) == 1 && cmd[0] == "echo":
		n, err := io.Copy(s, r)
		if err != nil {
			say("echo %d error %s", id, streamCode(err))
			return
		}
		s.Close()
		say("echo %d eof %d", id, n)
	case len(cmd) == 2 && cmd[0] == "xfer":
		total, perr := strconv.ParseUint(cmd[1], 10, 64)
		if perr != nil {
			s.CancelWrite(1)
			return
		}
		done := make(chan struct{})
		go func() {
			defer close(done)
			buf := make([]byte, 32*1024)
			for off := uint64(0); off < total; {
				n := total - off
				if n > uint64(len(buf)) {
					n = uint64(len(buf))
				}
				fillPattern(buf[:n], off)
				if _, err := s.Write(buf[:n]); err != nil {
					say("xfer %d write error %s", id, streamCode(err))
					return
				}
				off += n
			}
			s.Close()
		}()
		h := sha256.New()
		n, err := io.Copy(h, r)
		<-done
		if err != nil {
			say("xfer %d read error %s", id, streamCode(err))
			return
		}
		say("xfer %d got %d %s", id, n, hex.EncodeToString(h.Sum(nil)))
	case len(cmd) == 1 && cmd[0] == "flood":
		go func() {
			n, err := io.Copy(io.Discard, r)
			if err != nil {
				say("flood-read %d error %s", id, streamCode(err))
				return
			}
			say("flood-read %d eof %d", id, n)
		}()
		buf := make([]byte, 16*1024)
		// Bounded: the peer stops it long before 1 GiB.
		for off := uint64(0); off < 1<<30; off += uint64(len(buf)) {
			fillPattern(buf, off)
			if _, err := s.Write(buf); err != nil {
				say("flood-write %d stopped %s", id, streamCode(err))
				return
			}
		}
		say("flood-write %d never stopped", id)
	default:
		say("stream %d unknown command %q", id, line)
		s.CancelWrite(1)
	}
}

func runServer(idle, keepAlive time.Duration, retry bool) error {
	cert, err := selfSigned()
	if err != nil {
		return err
	}
	udp, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	cfg := &quic.Config{MaxIdleTimeout: idle, KeepAlivePeriod: keepAlive, MaxIncomingStreams: 1000}
	if retry {
		cfg.RequireAddressValidation = func(net.Addr) bool { return true }
	}
	ln, err := quic.Listen(udp, &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"kvz"}}, cfg)
	if err != nil {
		return err
	}
	say("listening %s", udp.LocalAddr())
	go func() {
		for {
			c, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			say("conn from %s alpn %s", c.RemoteAddr(), c.ConnectionState().TLS.NegotiatedProtocol)
			go func() {
				for {
					s, err := c.AcceptStream(context.Background())
					if err != nil {
						say("conn closed %s", connKind(err))
						return
					}
					go serveStream(s)
				}
			}()
		}
	}()
	// The test ends the peer by closing its standard input.
	io.Copy(io.Discard, os.Stdin)
	ln.Close()
	return nil
}

func runClient(addr string, streams int, size uint64) error {
	raddr, err := net.ResolveUDPAddr("udp4", addr)
	if err != nil {
		return err
	}
	udp, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	defer udp.Close()
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"kvz"}}
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	c, err := quic.DialContext(ctx, udp, raddr, "", tlsConf, &quic.Config{MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		return err
	}
	want := make([]byte, size)
	fillPattern(want, 0)
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		go func() {
			s, err := c.OpenStreamSync(ctx)
			if err != nil {
				errs <- err
				return
			}
			go func() {
				if _, err := s.Write(want); err == nil {
					s.Close()
				}
			}()
			got, err := io.ReadAll(s)
			if err != nil {
				errs <- fmt.Errorf("stream %d: %w", s.StreamID(), err)
				return
			}
			if !bytes.Equal(got, want) {
				errs <- fmt.Errorf("stream %d: %d bytes back, not the %d sent", s.StreamID(), len(got), len(want))
				return
			}
			errs <- nil
		}()
	}
	for i := 0; i < streams; i++ {
		if err := <-errs; err != nil {
			c.CloseWithError(1, "")
			return err
		}
	}
	c.CloseWithError(0, "")
	say("ok %d", streams)
	return nil
}

func main() {
	idle := flag.Duration("idle", 30*time.Second, "server: idle time-out")
	keepAlive := flag.Duration("keepalive", 0, "server: keep-alive period (0: none)")
	retry := flag.Bool("retry", false, "server: validate addresses with a Retry first")
	addr := flag.String("addr", "", "client: the server's ip:port")
	streams := flag.Int("streams", 1, "client: streams at once")
	size := flag.Uint64("bytes", 1024, "client: bytes per stream")
	mode := flag.String("mode", "", "server or client")
	flag.Parse()
	var err error
	switch *mode {
	case "server":
		err = runServer(*idle, *keepAlive, *retry)
	case "client":
		err = runClient(*addr, *streams, *size)
	default:
		err = errors.New("usage: quicgo_peer -mode server|client [flags]")
	}
	if err != nil {
		say("fatal %v", err)
		os.Exit(1)
	}
}
